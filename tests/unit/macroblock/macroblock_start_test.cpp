// Macroblock start: QP prediction, resets, snapshots, coordinates and the colour-plane switch.
#include <gtest/gtest.h>

#include "control/report.h"
#include "macroblock/macroblock.h"
#include "refbuf/mbuffer.h"
#include "macroblock/prediction.h"
#include "mb_test_env.h"
#include "picture/image.h"
#include "picture/source_input.h"
#include "ratecontrol/rc_quadratic.h"

namespace quelvo {
namespace {

using test::MbTestEnv;
using test::PictureFixture;

// Both the slice QP and the current QP start at 30, so a test sees a QP difference only after it
// changes one of them. The body writes through the global img and runs after env is built; pic is
// declared after env, so it is built later and destroyed first.
struct StartEnv {
  explicit StartEnv(int w = 3, int h = 2, bool mbaff = false) : env(w, h, 1, mbaff) {
    env.slice()->slice_qp = 30;
    img->current_qp = 30;
  }
  MbTestEnv env;
  PictureFixture pic;
};

TEST(BeginMacroblock, QpOfFirstAndFollowingMacroblocks) {
  StartEnv S;
  img->QpBdOffsetY = 12;
  img->QpBdOffsetC = 12;
  MacroblockRecord *mb = nullptr;
  // The slice QP is 30, yet the delta expected below is 0 and not -2, as macroblock 0 has no
  // predecessor to differ from. The scaled QPs are 28 + 12 = 40.
  img->current_qp = 28;
  begin_macroblock(&mb, 0, 0);
  EXPECT_EQ(mb, S.env.mb(0));
  EXPECT_EQ(mb->mb_qp, 28);
  EXPECT_EQ(mb->mb_qp_delta, 0); // no previous macroblock
  EXPECT_EQ(mb->prev_mb_qp, 30); // slice QP
  EXPECT_EQ(mb->scaled_qp[0], 40);
  EXPECT_EQ(mb->scaled_qp[1], 40);

  img->current_qp = 25;
  begin_macroblock(&mb, 1, 0);
  EXPECT_EQ(mb->mb_qp_delta, 25 - 28);
  EXPECT_EQ(mb->prev_mb_qp, 28);
  EXPECT_EQ(mb->prev_mb_qp_delta, 0);
  EXPECT_EQ(rc_pair_delta_qp[0], -3);
  EXPECT_EQ(rc_pair_qp[0], 25);

  // The previous macroblock's delta is kept only inside the slice.
  img->current_qp = 27;
  // Macroblock 1 left a delta of 25 - 28 = -3, which macroblock 2 now sees as its previous delta.
  begin_macroblock(&mb, 2, 0);
  EXPECT_EQ(mb->prev_mb_qp_delta, -3);
  // Macroblock 2 got a delta of 27 - 25 = 2, so a previous delta of 0 in macroblock 3 shows that
  // the new slice index cut the link.
  img->slice_index = 1;
  begin_macroblock(&mb, 3, 0);
  EXPECT_EQ(mb->prev_mb_qp_delta, 0);
  EXPECT_EQ(mb->mb_qp_delta, 0);

  // A previous macroblock marked by the rate control is no predictor.
  S.env.mb(3)->rc_keep_qp = 1;
  // Measured against macroblock 3, whose QP was 27, the delta would be 4; the mark on that
  // macroblock makes it 0.
  img->current_qp = 31;
  begin_macroblock(&mb, 4, 0);
  EXPECT_EQ(mb->mb_qp_delta, 0);
}

TEST(BeginMacroblock, ResetsAndClearedMotion) {
  StartEnv S;
  // Each field is first given a value that differs from its reset value, so a skipped reset shows
  // up. In a picture three macroblocks wide, macroblock 4 is at column 1, row 1 and covers 4x4
  // blocks 4 to 7 in both directions, which is where the motion entries below lie.
  MacroblockRecord *mb = S.env.mb(4);
  mb->mb_type = I16MB;
  mb->cbp = 47;
  mb->bit_counts[0] = 99;
  mb->bit_counts[4] = 7;
  mb->intra4x4_modes[5] = -1;
  mb->mvd[1][2][3][1] = 9;
  mb->nonzero_block_bits = 0xffff;
  plane_cbp[1] = 3;
  S.pic.set_refs(0, 4, 4, 4, 4, 2);
  S.pic.pic()->block_mv[1][5][5][0] = 17;
  input->UseConstrainedIntraPred = 1;
  S.env.intra_block_[4] = 0;
  input->ChromaMCBuffer = 1;
  begin_macroblock(&mb, 4, 0);
  EXPECT_EQ(mb->mb_type, 0);
  EXPECT_EQ(mb->cbp, 0);
  EXPECT_EQ(mb->bit_counts[0], 99); // the total is computed when the layer is written
  EXPECT_EQ(mb->bit_counts[4], 0);
  // Mode 2 is DC prediction in H.264.
  EXPECT_EQ(mb->intra4x4_modes[5], 2);
  EXPECT_EQ(mb->intra8x8_modes[0], 2);
  EXPECT_EQ(mb->mvd[1][2][3][1], 0);
  EXPECT_EQ(mb->nonzero_block_bits, 0u);
  EXPECT_EQ(plane_cbp[1], 0);
  EXPECT_EQ(S.pic.pic()->block_ref_idx[0][6][7], -1);
  EXPECT_EQ(S.pic.pic()->block_mv[1][5][5][0], 0);
  EXPECT_EQ(S.pic.pic()->block_ref_pic_ids[1][4][4], -1);
  EXPECT_EQ(S.env.intra_block_[4], 1);
  EXPECT_EQ(chroma_mc_routine, &fetch_chroma_block_subpel);
  // The chroma routine is chosen again at each macroblock start, so a changed setting takes effect
  // with the next call.
  input->ChromaMCBuffer = 0;
  begin_macroblock(&mb, 4, 0);
  EXPECT_EQ(chroma_mc_routine, &interp_chroma_block_bilinear);
}

TEST(BeginMacroblock, DeblockingParametersAndNeighbours) {
  StartEnv S;
  img->disable_deblocking_filter_idc = 2;
  img->slice_alpha_c0_offset = 4;
  img->slice_beta_offset = -2;
  MacroblockRecord *mb = nullptr;
  // The loop filter flag is still off here, so the slice values set above must not reach the
  // macroblock.
  begin_macroblock(&mb, 4, 0);
  EXPECT_EQ(mb->filter_disable_idc, 0);
  EXPECT_EQ(mb->filter_alpha_c0_offset, 0);
  input->LoopFilterParametersFlag = 1;
  begin_macroblock(&mb, 4, 0);
  EXPECT_EQ(mb->filter_disable_idc, 2);
  EXPECT_EQ(mb->filter_alpha_c0_offset, 4);
  EXPECT_EQ(mb->filter_beta_offset, -2);
  // With three macroblocks per row, the left neighbour of 4 is 3 and the upper one is 4 - 3 = 1.
  EXPECT_EQ(mb->mb_left, S.env.mb(3));
  EXPECT_EQ(mb->mb_up, S.env.mb(1));
}

TEST(BeginMacroblock, SnapshotsForSlicesEndingBySize) {
  StartEnv S;
  BitstreamRecord *bs = S.env.bitstream();
  bs->byte_pos = 12;
  bs->bits_to_go = 5;
  bs->pending_byte = 3;
  statistics->header_bits_cur = 77;
  MacroblockRecord *mb = nullptr;
  begin_macroblock(&mb, 1, 0);
  EXPECT_EQ(bs->mb_start_byte_pos, 0); // SliceMode 0: no snapshot
  input->SliceMode = 2;
  begin_macroblock(&mb, 1, 0);
  EXPECT_EQ(bs->mb_start_byte_pos, 12);
  EXPECT_EQ(bs->mb_start_bits_to_go, 5);
  EXPECT_EQ(bs->mb_start_pending_byte, 3);
  EXPECT_EQ(header_bits_snapshot, 77);
  // While skipped macroblocks are pending the snapshot of the first of them stays.
  img->pending_skip_run = 1;
  // finish_mb_slice_check rewinds the stream to this snapshot. A new one at byte 20 would lose the
  // position from before the pending skip run.
  bs->byte_pos = 20;
  begin_macroblock(&mb, 2, 0);
  EXPECT_EQ(bs->mb_start_byte_pos, 12);
  statistics->header_bits_cur = 0;
}

TEST(MbCoordinates, FrameAndMbaffFieldMacroblocks) {
  StartEnv S(3, 4, true);
  // Only the addresses of these three entries matter: they tell which source plane
  // set_mb_coordinates picked.
  imgpel *rows[3] = {};
  imgpel **frame = &rows[0], **top = &rows[1], **bot = &rows[2];
  source_luma = frame;
  source_luma_top = top;
  source_luma_bot = bot;
  imgpel **chroma_frame[2] = {top, bot};
  source_chroma = chroma_frame;
  imgUV_org_top[0] = imgUV_org_top[1] = top;
  imgUV_org_bot[0] = imgUV_org_bot[1] = bot;
  // Pair 4 (column 1, pair row 1): macroblocks 8 and 9.
  S.env.mb(9)->mb_field_decoding_flag = 1;
  set_mb_coordinates(9);
  EXPECT_EQ(img->mb_col, 1);
  EXPECT_EQ(img->mb_row, 3);
  EXPECT_EQ(img->mb_pel_x, 16);
  EXPECT_EQ(img->mb_pel_y, 48);
  EXPECT_EQ(img->org_pel_y, 16); // the pair's first line in field lines
  EXPECT_EQ(S.env.mb(9)->list_offset, 4);
  EXPECT_EQ(imgY_org, bot);
  EXPECT_EQ(imgUV_org[0], bot);
  EXPECT_EQ(img->mb_pel_c_y, 24);
  EXPECT_EQ(img->org_pel_c_y, 8);
  S.env.mb(8)->mb_field_decoding_flag = 1;
  set_mb_coordinates(8);
  EXPECT_EQ(S.env.mb(8)->list_offset, 2);
  EXPECT_EQ(imgY_org, top);
  S.env.mb(8)->mb_field_decoding_flag = 0;
  set_mb_coordinates(8);
  EXPECT_EQ(img->org_pel_y, 32);
  EXPECT_EQ(S.env.mb(8)->list_offset, 0);
  EXPECT_EQ(imgY_org, frame);
  // For a frame macroblock this is the second entry of chroma_frame, which reuses the bot pointer;
  // it does not mean the bottom field.
  EXPECT_EQ(imgUV_org[1], bot);
  // These globals point into local arrays, so they are cleared before the arrays go out of scope.
  source_luma = source_luma_top = source_luma_bot = imgY_org = nullptr;
  source_chroma = nullptr;
}

TEST(ColourPlanes, SelectAndMerge) {
  MbTestEnv env(1, 1, 3);
  img->luma_width = img->luma_height = 16;
  // Plane 0 becomes the frame; planes 1 and 2 are separate pictures that the merge copies and releases.
  input->SeparateColourPlane = 1;
  // Only picture 0 is allocated with chroma planes, because the merge copies the luma of pictures
  // 1 and 2 into them.
  StorablePictureRecord *pics[3] = {alloc_storable_picture(FRAME, 16, 16, 16, 16),
                                    alloc_storable_picture(FRAME, 16, 16, 0, 0),
                                    alloc_storable_picture(FRAME, 16, 16, 0, 0)};
  for (int p = 0; p < 3; ++p) {
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i)
        pics[p]->luma_plane[j][i] = static_cast<imgpel>(100 * p + j + i);
    enc_picture_QZ[p] = pics[p];
  }
  std::vector<MacroblockRecord> records[3];
  for (int p = 0; p < 3; ++p) {
    records[p].resize(1);
    img->mb_data_QZ[p] = records[p].data();
  }
  StorablePictureRecord *frame_slots[6] = {};
  StorablePictureRecord **saved_slots = enc_frame_picture;
  // The merge stores its result in slot 0, so a local array stands in for the global one until the
  // checks are done.
  enc_frame_picture = frame_slots;
  select_colour_plane(2);
  EXPECT_EQ(img->colour_plane_id, 2);
  EXPECT_EQ(img->mb_data, records[2].data());
  EXPECT_EQ(enc_cur_picture, pics[2]);
  merge_colour_plane_pictures();
  EXPECT_EQ(enc_frame_picture[0], pics[0]);
  EXPECT_EQ(pics[0]->chroma_planes[0][3][4], 100 + 7);
  EXPECT_EQ(pics[0]->chroma_planes[1][15][15], 200 + 30);
  EXPECT_EQ(enc_picture_QZ[1], nullptr);
  EXPECT_EQ(enc_picture_QZ[2], nullptr);
  enc_frame_picture = saved_slots;
  // The merge has already released pictures 1 and 2. Picture 0 is still owned here, and the
  // globals that refer to it are cleared before it is released.
  enc_picture_QZ[0] = nullptr;
  enc_cur_picture = nullptr;
  release_storable_picture(pics[0]);
  // The records vectors are destroyed before env, so img must point at the macroblocks of env
  // again by then.
  img->mb_data = env.mb(0);
}

} // namespace
} // namespace quelvo
