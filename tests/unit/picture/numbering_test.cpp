/*
 * Checks how a picture's display number, QP, B picture spacing and intra update row are derived
 * before it is coded. A test fills the shared globals input and img, calls start_frame_picture or
 * start_field_picture, and reads the results back from img; the last test calls
 * assign_picture_type instead. The fixture gives the slice types distinct QPs, so an expected
 * value shows which setting was taken. Since the state is global, inputs must be set before the
 * call, and the hierarchical test must also build its GOP table first.
 */
#include "picture/numbering.h"

#include <gtest/gtest.h>

#include "../bitstream/test_support.h"
#include "bitstream/sei.h"
#include "configfile.h"
#include "control/encoder.h"
#include "control/report.h"
#include "picture/gop.h"
#include "picture/source_input.h"

namespace quelvo {
namespace {

class Numbering : public ::testing::Test {
protected:
  void SetUp() override {
    test::reset_bitstream_state();
    InitSEIMessages();
    // Globals outlive a test, so these go back to zero to keep earlier values from carrying over.
    gop_start_number = 0;
    gop_start_frame_offset = 0;
    input->QPISlice = 28;
    input->QPPSlice = 30;
    input->QPBSlice = 32;
    input->QPSPSlice = 29;
    input->QPSP2Slice = 27;
    input->ChangeQPI = 20;
    input->ChangeQPP = 22;
    input->ChangeQPB = 24;
    // Zero turns the QP change off: the P cases at display 3 expect results built on 30, not on
    // 22.
    input->ChangeQPStart = 0;
    input->RateControlEnable = 0;
    img->luma_height = 144;
    img->nal_reference_idc = 1;
  }
  void TearDown() override { release_sei_messages(); }
  // Runs one anchor through the numbering and returns the QP it was given. Index 0 selects an
  // anchor rather than a B picture, and count and frame number are set alike, so the display
  // number must come out equal to display.
  int anchor_qp(int type, int display) {
    img->slice_type = type;
    img->b_picture_index = 0;
    img->anchor_count = display;
    img->anchor_frame_no = display;
    start_frame_picture();
    EXPECT_EQ(img->display_frame_no, display);
    return img->current_qp;
  }
};

TEST_F(Numbering, QpChangePoint) {
  input->ChangeQPStart = 10;
  input->SP2_FRAMES = 0;
  EXPECT_EQ(anchor_qp(I_SLICE, 9), 28);
  // The change point is inclusive: display 9 keeps 28, display 10 already takes 20.
  EXPECT_EQ(anchor_qp(I_SLICE, 10), 20);
  EXPECT_EQ(anchor_qp(P_SLICE, 9), 30);
  EXPECT_EQ(anchor_qp(P_SLICE, 12), 22);
}

TEST_F(Numbering, SpQpAlternatesWithTheChangePeriod) {
  input->ChangeQPStart = 4;
  input->SP2_FRAMES = 1;
  // Display 5 lies in the second half of the period of 8: the changed QPs.
  EXPECT_EQ(anchor_qp(SP_SLICE, 5), 22 - 30 + 29);
  // The changed P QP shifts both SP values by 22 - 30 = -8, giving 21 for the QP and 19 here.
  EXPECT_EQ(img->qs_sp, 22 - 30 + 27);
  // 9 mod 8 is 1, below the start of 4, so the plain values 29 and 27 return.
  EXPECT_EQ(anchor_qp(SP_SLICE, 9), 29);
  EXPECT_EQ(img->qs_sp, 27);
}

struct PQpCase {
  int ref_idc, offset, qp_bd_offset, expected;
};

TEST_F(Numbering, NonReferencePOffsetStaysInRange) {
  const PQpCase cases[] = {
      {1, 5, 0, 30},    // reference: no offset
      {0, 5, 0, 35},    // non-reference: offset added
      {0, 40, 0, 51},   // kept at most 51
      {0, -40, 0, 0},   // kept at least -QpBdOffsetY
      {0, -40, 12, -10} // 10-bit video reaches below 0
  };
  for (const auto &c : cases) {
    img->nal_reference_idc = c.ref_idc;
    input->DispPQPOffset = c.offset;
    img->QpBdOffsetY = c.qp_bd_offset;
    // The base is 30: 30 + 40 = 70 is cut to 51, and 30 - 40 = -10 becomes 0 without a bit depth
    // offset but stands with 12, where the floor is -12.
    EXPECT_EQ(anchor_qp(P_SLICE, 3), c.expected) << c.offset;
  }
}

struct BQpCase {
  int ref_idc, qpb, ref_offset, qp_bd_offset, expected;
};

// The offset counts only for a B picture used for reference: the first case keeps 32 despite an
// offset of 5. Otherwise the sum is clipped: 24 - 30 = -6 becomes 0, or stays -6 when the floor is
// -12, and 30 + 30 = 60 becomes 51.
TEST_F(Numbering, BQpByReferenceUse) {
  const BQpCase cases[] = {
      {0, 32, 5, 0, 32}, {1, 24, -30, 0, 0}, {1, 30, 30, 0, 51}, {1, 24, -30, 12, -6}, {1, 30, 2, 0, 32},
  };
  input->NumberBFrames = 1;
  input->HierarchicalCoding = 0;
  for (const auto &c : cases) {
    input->QPBSlice = c.qpb;
    input->BRefPicQPOffset = c.ref_offset;
    img->QpBdOffsetY = c.qp_bd_offset;
    img->nal_reference_idc = c.ref_idc;
    img->slice_type = B_SLICE;
    img->b_picture_index = 1;
    img->anchor_count = 2;
    start_frame_picture();
    EXPECT_EQ(img->current_qp, c.expected) << c.qpb << " " << c.ref_offset;
  }
}

TEST_F(Numbering, HierarchicalBTakesTheGopQp) {
  input->NumberBFrames = 3;
  input->FrameSkip = 3;
  input->HierarchicalCoding = 2;
  // The table has to be set up before create_hierarchy fills it.
  init_gop_structure();
  create_hierarchy();
  img->slice_type = B_SLICE;
  img->anchor_count = 1;
  for (int b = 1; b <= 3; ++b) {
    img->b_picture_index = b;
    start_frame_picture();
    // The B index starts at 1 and the table at 0, so b = 1 reads entry 0, whose position 1 gives
    // display number 2.
    EXPECT_EQ(img->current_qp, gop_structure[b - 1].qp);
    // Display positions 1, 0, 2 between anchors 0 and 4.
    EXPECT_EQ(img->display_frame_no, gop_structure[b - 1].display_pos + 1);
  }
  release_gop_structure();
}

TEST_F(Numbering, RateControlLeavesTheQp) {
  input->RateControlEnable = 1;
  // 17 matches none of the QPs set in the fixture, so an unwanted assignment would show.
  img->current_qp = 17;
  EXPECT_EQ(anchor_qp(I_SLICE, 4), 17);
}

TEST_F(Numbering, BPictureBetweenAnchors) {
  // FrameSkip 1, one B picture: between anchors 4 and 6 it is numbered 5.
  input->FrameSkip = 1;
  input->NumberBFrames = 1;
  img->slice_type = B_SLICE;
  img->b_picture_index = 1;
  img->anchor_count = 3;
  start_frame_picture();
  // The previous anchor is (3 - 1) x 2 = 4, and a gap of 2 split by one B picture gives a spacing
  // of 1.0.
  EXPECT_EQ(img->display_frame_no, 5);
  EXPECT_DOUBLE_EQ(img->b_spacing, 1.0);
  EXPECT_EQ(img->anchor_spacing, 2);
  // The last picture of the run with LastFrameNumber: the next anchor is that frame.
  input->LastFrameNumber = 9;
  // With four frames, anchor_frame_no 3 is the last one, so the gap runs from 4 to 9. The B
  // picture keeps number 5; the wider gap does not move it.
  input->FramesToBeEncoded = 4;
  img->anchor_frame_no = 3;
  start_frame_picture();
  EXPECT_EQ(img->anchor_spacing, 5);
  EXPECT_EQ(img->display_frame_no, 5);
}

// The two fields of frame n get the consecutive numbers 2n and 2n + 1, and the call must leave
// anchor_count as it was set.
TEST_F(Numbering, FieldsOfAnAnchor) {
  input->FrameSkip = 0;
  for (int n = 0; n < 4; ++n) {
    img->b_picture_index = 0;
    img->slice_type = I_SLICE;
    img->structure = TOP_FIELD;
    img->anchor_count = 2 * n;
    img->ref_cycle = 6;
    start_field_picture();
    EXPECT_EQ(img->display_frame_no, 2 * n);
    EXPECT_EQ(img->anchor_count, 2 * n);
    img->structure = BOTTOM_FIELD;
    img->anchor_count = 2 * n + 1;
    start_field_picture();
    EXPECT_EQ(img->display_frame_no, 2 * n + 1);
    EXPECT_EQ(img->anchor_count, 2 * n + 1);
    // The configuration and the cycle come back unchanged.
    EXPECT_EQ(input->FrameSkip, 0);
    EXPECT_EQ(img->ref_cycle, 6);
  }
}

TEST_F(Numbering, IntraUpdateRowOfAnchors) {
  input->MbLineIntraUpdate = 2;
  // A luma height of 144 gives 9 macroblock rows, each held for 2 anchors, so the cycle lasts 18:
  // anchor 17 has row 8 and anchor 18 starts again at row 0.
  const int expected[] = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 0, 0};
  for (int a = 0; a < 20; ++a) {
    anchor_qp(P_SLICE, a);
    EXPECT_EQ(img->intra_update_row, expected[a]) << a;
    if (a > 0) {
      EXPECT_EQ(img->intra_update_row_prev, expected[a - 1]);
    }
  }
}

// The bounds must change together with the type: after the second call the B limits 3 and 44 may
// not remain.
TEST_F(Numbering, PictureTypeCarriesItsQpBounds) {
  input->RCMinQPBSlice = 3;
  input->RCMaxQPBSlice = 44;
  input->RCMinQPSISlice = 5;
  input->RCMaxQPSISlice = 40;
  assign_picture_type(B_SLICE);
  EXPECT_EQ(img->slice_type, B_SLICE);
  EXPECT_EQ(img->rc_qp_min, 3);
  EXPECT_EQ(img->rc_qp_max, 44);
  assign_picture_type(SI_SLICE);
  EXPECT_EQ(img->rc_qp_min, 5);
  EXPECT_EQ(img->rc_qp_max, 40);
}

} // namespace
} // namespace quelvo
