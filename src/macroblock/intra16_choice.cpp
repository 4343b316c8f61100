// Intra 16x16 mode choice without trial coding.
#include "macroblock/intra16_choice.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "configfile.h"
#include "kernels/kernels.h"
#include "macroblock/macroblock.h"
#include "macroblock/prediction.h"
#include "macroblock/transform.h"
#include "motion/distortion.h"
#include "motion/me_module.h"
#include "picture/source_input.h"

namespace quelvo {

namespace {

// The source rows come from org_pel_y and org_pel_x, so set_mb_coordinates must have run for this
// macroblock; the prediction is indexed from 0.
int64_t sad64(imgpel **src, imgpel (*pred)[16]) {
  int64_t s = 0;
  for (int j = 0; j < 16; ++j) {
    const imgpel *a = &src[img->org_pel_y + j][img->org_pel_x];
    const imgpel *b = pred[j];
    int row = 0;
    for (int i = 0; i < 16; ++i)
      row += std::abs(int(a[i]) - int(b[i]));
    s += row;
  }
  return s;
}

// 256 squared 12-bit differences exceed 32 bits: accumulate in 64.
int64_t sse64(imgpel **src, imgpel (*pred)[16]) {
  int64_t s = 0;
  for (int j = 0; j < 16; ++j) {
    const imgpel *a = &src[img->org_pel_y + j][img->org_pel_x];
    const imgpel *b = pred[j];
    int64_t row = 0;
    for (int i = 0; i < 16; ++i) {
      const int d = int(a[i]) - int(b[i]);
      row += int64_t(d) * d;
    }
    s += row;
  }
  return s;
}

int64_t satd64(imgpel **src, imgpel (*pred)[16]) {
  return active_kernels->satd16x16_half(src + img->org_pel_y, img->org_pel_x, pred[0]);
}

// Guards the upper end alone, which is enough because the distortions passed in are not negative.
inline int saturate(int64_t v) { return v > INT_MAX ? INT_MAX : int(v); }

int64_t distortion(imgpel **src, imgpel (*pred)[16]) {
  switch (input->MDDistortion) {
  case 0:
    return sad64(src, pred);
  case 1:
    return sse64(src, pred);
  default:
    return satd64(src, pred);
  }
}

} // namespace

int intra16x16_satd_cost(imgpel **source, imgpel (*pred)[16]) { return saturate(satd64(source, pred)); }
int block16x16_sad(imgpel **source, imgpel (*pred)[16]) { return saturate(sad64(source, pred)); }
int block16x16_sse(imgpel **source, imgpel (*pred)[16]) { return saturate(sse64(source, pred)); }

double (*intra16x16_mode_chooser)(MacroblockRecord *, int *) = select_intra16x16_mode;

// Compares the predictions already stored in pred16x16_by_mode, so they must be built first. No
// rate term is added: the returned value is pure distortion, summed over three planes in 4:4:4.
double select_intra16x16_mode(MacroblockRecord *mb, int *mode) {
  // left[0] is the corner sample's neighbour and left[1] to left[16] are those of rows 0 to 15.
  NeighbourPosition left[17], up;
  for (int j = -1; j < 16; ++j)
    neighbour_position_routine(mb, -1, j, 0, &left[j + 1]);
  neighbour_position_routine(mb, 0, -1, 0, &up);
  int up_ok, left_ok, corner_ok;
  if (!input->UseConstrainedIntraPred) {
    up_ok = up.available;
    left_ok = left[1].available;
    corner_ok = left[0].available;
  } else {
    up_ok = up.available && img->intra_block[up.mb_address];
    corner_ok = left[0].available && img->intra_block[left[0].mb_address];
    // Under constrained intra prediction all sixteen rows are tested, because in an MBAFF picture
    // the left column can come from both macroblocks of the left pair and one of them may be
    // inter.
    left_ok = 1;
    for (int j = 1; j <= 16; ++j)
      left_ok &= left[j].available && img->intra_block[left[j].mb_address];
  }
  const bool restrictions = !(img->slice_type == I_SLICE && input->IntraDisableInterOnly);
  const bool planes444 = img->chroma_format_idc == 3 && !input->SeparateColourPlane;
  *mode = 2;
  // DC needs no neighbours, so it is the fallback. The comparison below is strict, so on equal
  // distortion the lower mode number stays.
  double best = 1e30;
  for (int m = 0; m < 4; ++m) {
    if (restrictions && input->Intra16x16ParDisable && (m == 0 || m == 1))
      continue;
    if (restrictions && input->Intra16x16PlaneDisable && m == 3)
      continue;
    if ((m == 0 && !up_ok) || (m == 1 && !left_ok) || (m == 3 && !(up_ok && left_ok && corner_ok)))
      continue;
    int64_t d = distortion(imgY_org, img->pred16x16_by_mode[0][m]);
    if (planes444) {
      d += distortion(imgUV_org[0], img->pred16x16_by_mode[1][m]);
      d += distortion(imgUV_org[1], img->pred16x16_by_mode[2][m]);
    }
    if (double(d) < best) {
      best = double(d);
      *mode = m;
    }
  }
  return best;
}

// Uses the chroma mode order 0 DC, 1 horizontal, 2 vertical, 3 plane, which differs from the intra
// 16x16 order. Mode 0 passes every availability test, so a mode is found even without neighbours.
void select_chroma_intra_mode(MacroblockRecord *mb, ModeDecisionParams params) {
  const int width = img->MbWidthC, height = img->MbHeightC;
  const ChromaNeighbourInfo av = chroma_intra_availability(mb);
  // Source rows of the macroblock as the neighbour routine places them (field rows for a field trial).
  int rows[16], col0;
  NeighbourPosition pos;
  for (int j = 0; j < height; ++j) {
    neighbour_position_routine(mb, 0, j, 1, &pos);
    // A field trial reads source rows of a single field, where each row number is half of its
    // frame row.
    rows[j] = img->mb_field_trial ? pos.abs_y / 2 : pos.abs_y;
  }
  neighbour_position_routine(mb, 0, 0, 1, &pos);
  col0 = pos.abs_x;
  int best_mode = 0;
  int64_t best = INT64_MAX;
  for (int m = 0; m < 4; ++m) {
    if ((m == 1 && !(av.left_upper && av.left_lower)) || (m == 2 && !av.up) ||
        (m == 3 && !(av.up && av.left_upper && av.left_lower && av.corner)))
      continue;
    int64_t dist = 0;
    // All three loops stop once the partial sum exceeds the best cost: the rate term is added
    // afterwards and cannot bring the mode back below it.
    for (int c = 0; c < 2 && dist <= best; ++c)
      for (int by = 0; by < height && dist <= best; by += 4)
        for (int bx = 0; bx < width && dist <= best; bx += 4) {
          int d[16];
          for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i)
              d[4 * j + i] = int(imgUV_org[c][rows[by + j]][col0 + bx + i]) -
                             int(img->pred16x16_by_mode[1 + c][m][by + j][bx + i]);
          dist += residual4x4_cost(d);
        }
    // The product is cut to an integer before the sum, so a rate term of 7.9 adds 7.
    const int64_t cost = dist + int64_t(mvbits[m] * params.me_lambda[2]);
    if (cost < best) {
      best = cost;
      best_mode = m;
    }
  }
  mb->chroma_intra_mode = best_mode;
}

} // namespace quelvo
