// Rate-control state over a QCIF frame, for tests that drive the planning and QP rules directly.
#pragma once

#include <gtest/gtest.h>

#include "../control/records_fixture.h"
#include "configfile.h"
#include "global.h"
#include "ratecontrol/rc_common.h"
#include "ratecontrol/rc_quadratic.h"

namespace quelvo::testing_support {

class RcTest : public ::testing::Test {
protected:
  void SetUp() override {
    setup_.reset();
    input->RateControlEnable = 1;
    input->RCUpdateMode = 0;
    input->Bitrate = 64000;
    input->FrameRate = 30.0;
    input->BasicUnit = 99;
    input->QPISlice = 28;
    input->InitialQP = 28;
    input->RCMaxQPChange = 4;
    input->FramesToBeEncoded = 100;
    img->luma_width = 176;
    img->luma_height = 144;
    img->PicWidthInMbs = 11;
    img->FrameHeightInMbs = 9;
    img->FrameSizeInMbs = 99;
    img->PicSizeInMbs = 99;
    img->rc_basic_unit_mbs = 99;
    img->rc_qp_min = 0;
    img->rc_qp_max = 51;
    img->dquant_max = 25;
    img->dquant_min_abs = 26;
    img->slice_type = P_SLICE;
  }
  void TearDown() override {
    if (created_)
      release_rc_states();
  }
  // Allocates the states and runs the sequence set-up with the current configuration.
  void create() {
    create_rc_states();
    created_ = true;
    setup_rc_sequence();
  }
  RecordsSetup setup_;
  bool created_ = false;
};

} // namespace quelvo::testing_support
