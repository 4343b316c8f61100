// A configuration and parameter sets for tests that set up the picture coding state.
#pragma once

#include <cstring>

#include "bitstream/parset.h"
#include "configfile.h"
#include "global.h"

namespace quelvo::testing_support {

inline SeqParameterSetRecord test_sps;
inline PicParameterSetRecord test_pps;

struct RecordsSetup {
  SeqParameterSetRecord &sps = test_sps;
  PicParameterSetRecord &pps = test_pps;

  // 176x144 4:2:0 8-bit, one reference frame, frame coding.
  void reset() {
    std::memset(&config_live, 0, sizeof config_live);
    input = &config_live;
    *img = PictureCodingState{};
    sps = SeqParameterSetRecord{};
    pps = PicParameterSetRecord{};
    input->SourceWidth = 176;
    input->SourceHeight = 144;
    input->YUVFormat = 1;
    input->BitDepthLuma = 8;
    input->BitDepthChroma = 8;
    input->NumberReferenceFrames = 1;
    input->FrameRate = 30.0;
    input->FramesToBeEncoded = 1;
    sps.frame_mbs_only_flag = 1;
    sps.num_ref_frames = 1;
    sps.level_idc = 30;
    sps.profile_idc = 100;
    active_sps = &sps;
    current_pps = &pps;
  }
};

} // namespace quelvo::testing_support
