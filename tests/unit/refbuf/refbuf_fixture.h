// Hand-built decoded picture buffers for the reference buffer tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "control/global_records.h"
#include "bitstream/parset.h"
#include "bitstream/parsetcommon.h"
#include "configfile.h"
#include "global.h"
#include "picture/image.h"
#include "refbuf/field_split.h"
#include "refbuf/lists.h"
#include "refbuf/marking.h"
#include "refbuf/mbuffer.h"
#include "refbuf/output.h"

namespace quelvo::test {

// Geometry and limits that set_up_buffer turns into global state. Width and height are divided by
// 16 there, so both must be multiples of 16, and chroma_format indexes four-entry tables, so it
// must lie in 0 to 3.
struct BufferShape {
  int width = 16;
  int height = 16; // frame height
  int chroma_format = 1;
  int bit_depth = 8;
  int frame_mbs_only = 1;
  int num_ref_frames = 4;
  int capacity = 4; // frames the buffer holds (at most what the level allows)
  // The parameter set stores this minus 4, so 4 is the smallest usable value; it makes frame_num
  // wrap at 16.
  int max_frame_num_log2 = 4;
};

// The buffer code works on globals (dpb, img, input, active_sps). sps and cur_pic are members
// because set_up_buffer stores their addresses in those globals, so the pointers hold only while
// the test object lives.
class RefbufTest : public testing::Test {
protected:
  SeqParameterSetRecord sps{};
  Picture cur_pic{};
  BufferShape shape;
  std::string recon_path;

  void SetUp() override { set_up_buffer(BufferShape{}); }

  void TearDown() override {
    if (dpb->ready)
      release_dpb();
    close_field_pairing_store();
    if (recon_fd != -1)
      close_recon_file();
    if (!recon_path.empty())
      std::remove(recon_path.c_str());
    recon_path.clear();
  }

  // Global state for a buffer of the given shape; the level is chosen so that the buffer is at
  // least `capacity` frames, and the extra stores are then released.
  void set_up_buffer(const BufferShape &s) {
    // SetUp has already built a default buffer when a test calls this with its own shape, so the
    // old one is released before img is reset.
    if (dpb->ready)
      release_dpb();
    close_field_pairing_store();
    shape = s;
    *img = PictureCodingState{};
    img->chroma_format_idc = s.chroma_format;
    img->BitDepthY = s.bit_depth;
    img->BitDepthC = s.chroma_format ? s.bit_depth : 0;
    img->pel_size_on_disk = s.bit_depth > 8 ? 16 : 8;
    img->PicWidthInMbs = s.width / 16;
    img->FrameHeightInMbs = s.height / 16;
    const int mbw[4] = {0, 8, 8, 16}, mbh[4] = {0, 8, 16, 16};
    img->MbWidthC = mbw[s.chroma_format];
    img->MbHeightC = mbh[s.chroma_format];
    // Padding is 20 samples in a direction where chroma has luma resolution and 10 where it is
    // halved, so 4:2:2 pads 10 across and 20 down. The masks follow the same split: 7 selects
    // eighth-sample phases, 3 quarter-sample phases, and the shifts below are the number of bits
    // in each mask.
    const int padx[4] = {20, 10, 10, 20}, pady[4] = {20, 10, 20, 20};
    const int maskx[4] = {3, 7, 7, 3}, masky[4] = {3, 7, 3, 3};
    chroma_pad_x = padx[s.chroma_format];
    chroma_pad_y = pady[s.chroma_format];
    chroma_mv_mask_x = static_cast<uint8_t>(maskx[s.chroma_format]);
    chroma_mv_mask_y = static_cast<uint8_t>(masky[s.chroma_format]);
    chroma_mv_shift_x = maskx[s.chroma_format] == 7 ? 3 : 2;
    chroma_mv_shift_y = masky[s.chroma_format] == 7 ? 3 : 2;
    img->currentPicture = &cur_pic;
    img->num_ref_idx_l0_active = 32;
    img->num_ref_idx_l1_active = 32;
    cur_pic = Picture{};
    input->NumberReferenceFrames = s.num_ref_frames;
    input->UseRedundantPicture = 0;
    input->SeparateColourPlane = 0;
    input->ChromaMCBuffer = 0;
    input->RGBInput = 0;
    std::snprintf(input->ReconFile, sizeof input->ReconFile, "%s", "test_recon.yuv");
    sps = SeqParameterSetRecord{};
    sps.profile_idc = 100;
    sps.level_idc = 51;
    sps.chroma_format_idc = s.chroma_format;
    sps.log2_max_frame_num_minus4 = s.max_frame_num_log2 - 4;
    sps.num_ref_frames = s.num_ref_frames;
    sps.pic_width_in_mbs_minus1 = s.width / 16 - 1;
    sps.frame_mbs_only_flag = s.frame_mbs_only;
    // A map unit spans two macroblock rows when frame_mbs_only is 0. A height of 32 gives 2 / 1 -
    // 1 = 1 for frame-only video and 2 / 2 - 1 = 0 otherwise, so shapes with frame_mbs_only 0 need
    // a height that is a multiple of 32.
    sps.pic_height_in_map_units_minus1 = s.height / 16 / (2 - s.frame_mbs_only) - 1;
    sps.direct_8x8_inference_flag = 1;
    active_sps = &sps;
    init_dpb();
    // The loop must run before capacity is lowered, since the old value is its end. Nulling the
    // slots leaves no pointer to a released store in the array.
    for (int i = s.capacity; i < dpb->capacity; ++i) {
      release_frame_store(dpb->fs[i]);
      dpb->fs[i] = nullptr;
    }
    if (s.capacity < dpb->capacity)
      dpb->capacity = s.capacity;
    open_field_pairing_store();
    recon_fd = -1;
  }

  // Opens a fresh reconstruction file for this test.
  void open_recon() {
    // mkstemp replaces the X characters in place, so the name has to be a writable array;
    // recon_path is set only once the file exists.
    char name[] = "/tmp/refbuf_recon_XXXXXX";
    recon_fd = mkstemp(name);
    ASSERT_NE(recon_fd, -1);
    recon_path = name;
  }

  std::vector<unsigned char> read_recon() const {
    std::vector<unsigned char> bytes;
    FILE *f = std::fopen(recon_path.c_str(), "rb");
    if (!f)
      return bytes;
    int c;
    while ((c = std::fgetc(f)) != EOF)
      bytes.push_back(static_cast<unsigned char>(c));
    std::fclose(f);
    return bytes;
  }

  // A 16x16 picture in 4:2:0 takes 256 + 2 * 64 = 384 bytes at 8 bits and 768 at higher depths,
  // where a sample fills two bytes.
  size_t frame_bytes() const {
    const int cw = shape.chroma_format == 0 ? 0 : (shape.chroma_format == 3 ? shape.width : shape.width / 2);
    const int ch =
        shape.chroma_format == 0 ? 0 : (shape.chroma_format == 1 ? shape.height / 2 : shape.height);
    return static_cast<size_t>(shape.width * shape.height + 2 * cw * ch) * (shape.bit_depth > 8 ? 2 : 1);
  }

  // First luma sample of every frame in the reconstruction file (the tests tag pictures with it).
  std::vector<int> recon_tags() const {
    std::vector<int> tags;
    const auto bytes = read_recon();
    // A trailing partial frame is ignored. One byte is read per frame, so a tag must stay below
    // 256 to come back unchanged.
    for (size_t at = 0; at + frame_bytes() <= bytes.size(); at += frame_bytes())
      tags.push_back(bytes[at]);
    return tags;
  }

  static void fill(StorablePictureRecord *p, int value) {
    for (int r = 0; r < p->luma_height; ++r)
      for (int c = 0; c < p->luma_width; ++c)
        p->luma_plane[r][c] = static_cast<imgpel>(value);
    if (p->chroma_planes)
      for (int k = 0; k < 2; ++k)
        for (int r = 0; r < p->chroma_height; ++r)
          for (int c = 0; c < p->chroma_width; ++c)
            p->chroma_planes[k][r][c] = static_cast<imgpel>(value);
  }

  // A coded picture with the given POC and frame_num; its samples carry `tag` (default: the POC).
  StorablePictureRecord *make_picture(int structure, int poc, int frame_num, int tag = -1) {
    const int h = structure == FRAME ? shape.height : shape.height / 2;
    const int cw = shape.chroma_format == 0 ? 0 : (shape.chroma_format == 3 ? shape.width : shape.width / 2);
    const int chf =
        shape.chroma_format == 0 ? 0 : (shape.chroma_format == 1 ? shape.height / 2 : shape.height);
    const int ch = structure == FRAME ? chf : chf / 2;
    StorablePictureRecord *p = alloc_storable_picture(structure, shape.width, h, cw, ch);
    p->pic_order_cnt = poc;
    p->top_field_order_cnt = poc;
    // A frame's bottom field counts one later than its top field, whereas a lone field carries the
    // same count in both places.
    p->bottom_field_order_cnt = structure == FRAME ? poc + 1 : poc;
    p->frame_order_cnt = poc;
    p->frame_num = frame_num;
    p->PicNum = frame_num;
    p->chroma_format_idc = shape.chroma_format;
    p->frame_mbs_only_flag = shape.frame_mbs_only;
    // Reference index -1 marks each 4x4 block as using no reference in either list.
    for (int l = 0; l < 2; ++l)
      for (int y = 0; y < h / 4; ++y)
        for (int x = 0; x < shape.width / 4; ++x)
          p->block_ref_idx[l][y][x] = -1;
    fill(p, tag < 0 ? poc : tag);
    return p;
  }

  // Hands a picture to the buffer as the picture just coded.
  void store(StorablePictureRecord *p, int nal_ref, int idr = 0) {
    // The globals that describe the current picture must agree with p before the call, because
    // store_coded_picture is handed nothing but the picture.
    img->nal_reference_idc = nal_ref;
    cur_pic.idr_flag = idr;
    img->frame_num = p->frame_num;
    img->structure = p->structure;
    store_coded_picture(p);
  }

  void store_frame(int poc, int frame_num, int nal_ref, int idr = 0) {
    store(make_picture(FRAME, poc, frame_num), nal_ref, idr);
  }

  // Stores with the given frame_num (storage order).
  std::vector<int> stored_frame_nums() const {
    std::vector<int> v;
    for (int i = 0; i < dpb->used_count; ++i)
      v.push_back(dpb->fs[i]->frame_num);
    return v;
  }
};

} // namespace quelvo::test
