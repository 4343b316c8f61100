/*
 * Picks the source frame for a picture, reads and unpacks it, extends it to the coded size, and
 * keeps the pointers that say which samples are coded against. compute_input_frame_index turns
 * coding order into a frame number, ReadOneFrame fills the full-frame buffers for such a number,
 * and the pad functions then fill the area beyond the source. The use_* functions aim imgY_org and
 * imgUV_org at a frame or field view, and make_plane_current switches planes within that view, so
 * the view has to be chosen first.
 */
#include "picture/source_input.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "configfile.h"
#include "control/config_checks.h"
#include "control/encoder.h"
#include "control/errors.h"
#include "picture/gop.h"
#include "picture/image.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

imgpel **source_luma = nullptr;
imgpel ***source_chroma = nullptr;
imgpel **source_planes_QZ[3] = {nullptr, nullptr, nullptr};
imgpel **source_luma_top = nullptr;
imgpel **source_luma_bot = nullptr;
imgpel **imgUV_org_top[2] = {nullptr, nullptr};
imgpel **imgUV_org_bot[2] = {nullptr, nullptr};
// Views, not storage: these are repointed at the buffers above, so nothing should be freed through
// them.
imgpel **imgY_org = nullptr;
imgpel **imgUV_org[2] = {nullptr, nullptr};
int cur_source_parity = 0;
int gop_start_frame_offset = 0;
int input_frame_no = 0;

namespace {

// Whether an IDR is due for the current anchor (IDRPeriod > 0 and EnableIDRGOP).
bool idr_due_for_anchor() {
  if (input->IDRPeriod == 0 || !input->EnableIDRGOP || img->anchor_frame_no == 0)
    return false;
  int since = img->anchor_frame_no - img->last_idr_number;
  // Mode 1 counts from the later of the last IDR and the last intra picture. With IDRPeriod 4 and
  // the last IDR at 4, anchor 8 is due in mode 0, but an intra picture at 6 moves that to anchor
  // 10 in mode 1.
  if (input->AdaptiveIDRPeriod == 1)
    since = img->anchor_frame_no - imax(img->last_idr_number, img->last_intra_number);
  else if (input->AdaptiveIDRPeriod != 0)
    return false;
  return since % input->IDRPeriod == 0;
}

[[noreturn]] void seek_failure(int frame) {
  std::snprintf(message_buf, kMessageBufSize,
                "ReadOneFrame: cannot advance file pointer in p_in beyond frame %d\n", frame);
  exit_with_error(message_buf, -1);
}

// Reads n bytes; a short read is the end of the source and ends the run early.
void read_or_end(uint8_t *buf, size_t n, size_t y_bytes) {
  size_t got = 0;
  // read may return fewer bytes than asked, so it is repeated until n have arrived; end of file or
  // an error stops the loop. The message gives the luma size even when a chroma plane runs short.
  while (got < n) {
    ssize_t r = ::read(p_in, buf + got, n - got);
    if (r <= 0)
      break;
    got += static_cast<size_t>(r);
  }
  if (got != n) {
    std::printf("ReadOneFrame: cannot read %d bytes from input file, unexpected EOF?, exiting",
                static_cast<int>(y_bytes));
    std::fflush(stdout);
    exit_on_input_end();
  }
}

// Tests by division before multiplying, since a wrapped product would size the buffer too small
// for the samples. The zero checks keep the division defined.
size_t checked_product(size_t a, size_t b, size_t c) {
  const size_t max = std::numeric_limits<size_t>::max();
  if (a != 0 && b > max / a)
    report_alloc_failure("ReadOneFrame: buf");
  size_t ab = a * b;
  if (ab != 0 && c > max / ab)
    report_alloc_failure("ReadOneFrame: buf");
  return ab * c;
}

// Columns go first so that the row copies below also carry the padded right edge into the corner.
// With 1080 source rows and 1088 coded rows, rows 1080 to 1087 all repeat row 1079.
void pad_plane(imgpel **rows, int coded_width, int source_height, int source_width, int coded_height) {
  for (int y = 0; y < source_height; ++y)
    for (int x = source_width; x < coded_width; ++x)
      rows[y][x] = rows[y][x - 1];
  for (int y = source_height; y < coded_height; ++y)
    for (int x = 0; x < coded_width; ++x)
      rows[y][x] = rows[y - 1][x];
}

} // namespace

// d counts anchors since the GOP start. The first anchor is taken D positions ahead, the next D
// walk backwards from it, and later ones go forward: with D = 2 and FrameSkip 0, d = 0, 1, 2, 3
// gives 2, 1, 0, 3 before the offset.
int compute_input_frame_index() {
  const int n = img->anchor_count;
  const int d = n - gop_start_number;
  const int D = input->IntraDelay;
  const int S = input->FrameSkip + 1;
  const int dir = (d == 0 || d > D) ? 1 : -1;
  const int delay = d > D ? 0 : D;
  int frame;
  const int k = img->b_picture_index;
  if (k > 0) {
    double x = input->HierarchicalCoding != 0 ? gop_structure[k - 1].display_pos + 1 : k;
    // The base is the earlier, in display order, of the two anchors around the B picture. With D =
    // 0, S = 3, d = 2 and b_spacing 1, the first non-hierarchical one lands on 3 + 1 = 4, between
    // anchors 3 and 6.
    int base = (d > 0 && d <= D) ? (D - d) * S : (d - 1) * S;
    frame = base + static_cast<int>(x * img->b_spacing) + gop_start_frame_offset;
  } else if (idr_due_for_anchor()) {
    // An IDR drops the skip before it. With FrameSkip 2, D = 0 and anchors at 0, 3, 6, 9, an IDR
    // at anchor 4 (anchor_count also 4) gets 3 * 4 - 2 = 10, not 12. The total grows on each call,
    // so call once per IDR picture.
    img->idr_gop_skip_total += input->FrameSkip;
    gop_start_number = img->anchor_frame_no;
    gop_start_frame_offset = S * img->anchor_frame_no - img->idr_gop_skip_total;
    frame = ((n - gop_start_number) * dir + D) * S + gop_start_frame_offset;
  } else {
    frame = (d * dir + delay) * S + gop_start_frame_offset;
  }
  // Pins the final anchor to a chosen source frame, replacing the computed index, offset included.
  if (k == 0 && input->LastFrameNumber != 0 && img->anchor_frame_no + 1 == input->FramesToBeEncoded)
    frame = input->LastFrameNumber;
  input_frame_no = frame;
  return frame;
}

void ReadOneFrame(int frame_no, int header_length, int width, int height, int chroma_width,
                  int chroma_height) {
  const int s = img->pel_size_on_disk / 8;
  const size_t y_bytes =
      checked_product(static_cast<size_t>(width), static_cast<size_t>(s), static_cast<size_t>(height));
  const size_t c_bytes = checked_product(static_cast<size_t>(chroma_width), static_cast<size_t>(s),
                                         static_cast<size_t>(chroma_height));
  const off_t frame_bytes = static_cast<off_t>(y_bytes + 2 * c_bytes);
  if (p_in == -1)
    exit_with_error("Assertion failed: p_in != -1", -1);
  // malloc(0) may return null, which would pass for a failed allocation.
  uint8_t *buf = static_cast<uint8_t *>(std::malloc(imax<size_t>(y_bytes, 1)));
  if (!buf)
    report_alloc_failure("ReadOneFrame: buf");

  // Seeking from the file start makes the position independent of earlier calls; the two relative
  // seeks then skip StartFrame and frame_no frames.
  if (::lseek(p_in, static_cast<off_t>(header_length), SEEK_SET) == static_cast<off_t>(-1))
    exit_with_error("ReadOneFrame: cannot fseek to (Header size) in p_in", -1);
  if (::lseek(p_in, frame_bytes * static_cast<off_t>(input->StartFrame), SEEK_CUR) == static_cast<off_t>(-1))
    seek_failure(input->StartFrame);
  if (::lseek(p_in, frame_bytes * static_cast<off_t>(frame_no), SEEK_CUR) == static_cast<off_t>(-1))
    seek_failure(frame_no + input->StartFrame);

  // Reorders the three equal planes: file plane 1 becomes luma, plane 2 the first chroma and plane
  // 0 the second. In plane units the position goes 1, 2, 3, back to 0, 1, then on to 3, the end of
  // the frame.
  const bool rgb = input->RGBInput == 1 && input->YUVFormat == 3;
  if (rgb && ::lseek(p_in, frame_bytes / 3, SEEK_CUR) == static_cast<off_t>(-1))
    seek_failure(frame_no + input->StartFrame);

  // Separate planes are each coded as luma, so their chroma samples are clipped to the luma range.
  const bool planes = input->SeparateColourPlane != 0;
  const int max_y = (1 << img->BitDepthY) - 1;
  const int max_c = (1 << img->BitDepthC) - 1;
  read_or_end(buf, y_bytes, y_bytes);
  unpack_source_samples(planes ? source_planes_QZ[0] : source_luma, buf, width, height, s, max_y);
  if (img->chroma_format_idc != 0) {
    // The U and V planes are no larger than the Y plane, so the buffer holds either.
    const int max_uv = planes ? max_y : max_c;
    read_or_end(buf, c_bytes, y_bytes);
    unpack_source_samples(planes ? source_planes_QZ[1] : source_chroma[0], buf, chroma_width, chroma_height,
                          s, max_uv);
    if (rgb && ::lseek(p_in, -frame_bytes, SEEK_CUR) == static_cast<off_t>(-1))
      seek_failure(frame_no + input->StartFrame);
    read_or_end(buf, c_bytes, y_bytes);
    unpack_source_samples(planes ? source_planes_QZ[2] : source_chroma[1], buf, chroma_width, chroma_height,
                          s, max_uv);
    if (rgb && ::lseek(p_in, 2 * frame_bytes / 3, SEEK_CUR) == static_cast<off_t>(-1))
      seek_failure(frame_no + input->StartFrame);
  }
  std::free(buf);
}

// Two-byte samples are little-endian: bytes 0x34, 0x12 give 0x1234. Values are clipped to
// max_value, not rescaled.
void unpack_source_samples(imgpel **rows, const uint8_t *bytes, int width, int height, int bytes_per_sample,
                           int max_value) {
  if (bytes_per_sample > 2)
    exit_with_error("Source picture has higher bit depth than imgpel data type. Please recompile with larger "
                    "data type for imgpel.",
                    500);
  const imgpel top = static_cast<imgpel>(max_value);
  for (int y = 0; y < height; ++y) {
    imgpel *row = rows[y];
    if (bytes_per_sample == 1) {
      const uint8_t *src = bytes + static_cast<size_t>(y) * static_cast<size_t>(width);
      for (int x = 0; x < width; ++x)
        row[x] = imin<imgpel>(src[x], top);
    } else {
      const uint8_t *src = bytes + 2 * static_cast<size_t>(y) * static_cast<size_t>(width);
      for (int x = 0; x < width; ++x)
        row[x] = imin<imgpel>(static_cast<imgpel>(src[2 * x] | (src[2 * x + 1] << 8)), top);
    }
  }
}

// Mind the argument order: the coded width comes first and the coded height after both source
// sizes.
void pad_source_picture(int coded_width, int source_height, int source_width, int coded_height,
                        int chroma_source_width, int chroma_source_height, int coded_chroma_width,
                        int coded_chroma_height) {
  pad_plane(source_luma, coded_width, source_height, source_width, coded_height);
  if (img->chroma_format_idc != 0)
    for (int uv = 0; uv < 2; ++uv)
      pad_plane(source_chroma[uv], coded_chroma_width, chroma_source_height, chroma_source_width,
                coded_chroma_height);
}

// All three planes take the luma dimensions.
void pad_source_planes(int coded_width, int source_height, int source_width, int coded_height) {
  for (int k = 0; k < 3; ++k)
    pad_plane(source_planes_QZ[k], coded_width, source_height, source_width, coded_height);
}

namespace {
// Joint 4:4:4 coding: the plane whose source imgY_org shows, and the luma view (frame or field) that
// plane 0 returns to.
int joint_plane = 0;
imgpel **joint_luma_view = nullptr;
} // namespace

// With separate planes k is ignored, and the result is whichever plane make_plane_current chose
// last.
imgpel **plane_source(int k) {
  if (input->SeparateColourPlane)
    return imgY_org;
  if (k == 0)
    return joint_plane != 0 ? joint_luma_view : imgY_org;
  return imgUV_org[k - 1];
}

// The luma view is saved only when leaving plane 0; saving it again on a move from plane 1 to 2
// would store a chroma plane as luma.
void make_plane_current(int k) {
  // With separate colour planes the plane's source is read as luma.
  if (input->SeparateColourPlane) {
    imgY_org = source_planes_QZ[k];
  } else if (img->chroma_format_idc == 3 && k != joint_plane) {
    // Joint 4:4:4: planes 1 and 2 are predicted and coded against their own source planes, in the view
    // (frame or field) the luma plane uses.
    if (joint_plane == 0)
      joint_luma_view = imgY_org;
    imgY_org = k == 0 ? joint_luma_view : imgUV_org[k - 1];
    joint_plane = k;
  }
  if (enc_cur_picture) {
    enc_cur_picture->cur_plane_samples = enc_cur_picture->plane_samples[k];
    enc_cur_picture->cur_plane_sub_pel = enc_cur_picture->plane_sub_pel[k];
  }
  img->max_pel_value_cur = img->max_pel_value[k];
  img->dc_pred_value_cur = img->dc_pred_value[k];
  img->cur_residual = img->mb_residual[k];
  img->cur_pred = img->mb_pred[k];
}

void use_frame_original() {
  // Clearing joint_plane, here and in the field versions, keeps a later switch to plane 0 from
  // restoring the view saved for an earlier picture.
  joint_plane = 0;
  if (input->SeparateColourPlane) {
    // The three planes of the picture are coded one after another, each read as luma.
    imgY_org = source_planes_QZ[0];
    imgUV_org[0] = source_planes_QZ[1];
    imgUV_org[1] = source_planes_QZ[2];
    cur_source_parity = 0;
    return;
  }
  imgY_org = source_luma;
  imgUV_org[0] = source_chroma ? source_chroma[0] : nullptr;
  imgUV_org[1] = source_chroma ? source_chroma[1] : nullptr;
  cur_source_parity = 0;
}

void use_top_field_original() {
  joint_plane = 0;
  imgY_org = source_luma_top;
  imgUV_org[0] = imgUV_org_top[0];
  imgUV_org[1] = imgUV_org_top[1];
  cur_source_parity = 0;
}

void use_bottom_field_original() {
  joint_plane = 0;
  imgY_org = source_luma_bot;
  imgUV_org[0] = imgUV_org_bot[0];
  imgUV_org[1] = imgUV_org_bot[1];
  cur_source_parity = 1;
}

} // namespace quelvo
