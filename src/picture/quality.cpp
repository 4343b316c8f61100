/*
 * Measures how far a reconstruction is from the source and turns that into PSNR, running means and
 * a choice between two coded candidates. The measuring functions collect source and reconstruction
 * planes, sum squared differences over the source area and leave the result in the shared quality
 * record. The PSNR variants pass the sums to finish_psnr, which updates the means and relies on
 * picture counts kept elsewhere. The candidate choice works only on the distortions and bits
 * stored in the pictures.
 */
#include "picture/quality.h"

#include <cmath>

#include "configfile.h"
#include "control/encoder.h"
#include "control/global_records.h"
#include "control/report.h"
#include "picture/image.h"
#include "picture/source_input.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

namespace {

// Borrowed row pointers of Y, U and V; the chroma entries may be null when there is no chroma to
// compare.
struct PlaneSet {
  imgpel **plane[3];
};

bool has_chroma() { return img->chroma_format_idc != 0; }

// SSE of Y, U, V of a reconstruction against the current source view, over the source area.
void sse_of(const PlaneSet &src, const PlaneSet &rec, int64_t out[3]) {
  out[0] = plane_sse(src.plane[0], rec.plane[0], input->SourceWidth, input->SourceHeight);
  out[1] = out[2] = 0;
  if (has_chroma())
    for (int k = 1; k < 3; ++k)
      out[k] = plane_sse(src.plane[k], rec.plane[k], input->chroma_frame_width, input->chroma_frame_height);
}

// The same with the table of squares, for separate colour planes.
int64_t plane_sse_quad(imgpel **a, imgpel **b, int width, int height) {
  // The table is indexed with a signed difference, so quad must point at the entry for zero and
  // have entries on both sides of it.
  int64_t s = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      s += img->quad[static_cast<int>(a[y][x]) - static_cast<int>(b[y][x])];
  return s;
}

// Separate colour planes all have luma size, so the source width and height serve for the three of
// them.
void sse_of_planes(const PlaneSet &rec, int64_t out[3]) {
  for (int k = 0; k < 3; ++k)
    out[k] = plane_sse_quad(source_planes_QZ[k], rec.plane[k], input->SourceWidth, input->SourceHeight);
}

PlaneSet frame_source() {
  // Comes before the plane pointers are read, so that they are taken from the frame view.
  use_frame_original();
  return {{imgY_org, imgUV_org[0], imgUV_org[1]}};
}

PlaneSet picture_planes(StorablePictureRecord *p) {
  if (!p->chroma_planes)
    return {{p->luma_plane, nullptr, nullptr}};
  return {{p->luma_plane, p->chroma_planes[0], p->chroma_planes[1]}};
}

// A plane without samples of its own falls back to the ordinary luma or chroma plane.
PlaneSet colour_plane_set(StorablePictureRecord *p) {
  return {{p->plane_samples[0] ? p->plane_samples[0] : p->luma_plane,
           p->plane_samples[1] ? p->plane_samples[1] : p->chroma_planes[0],
           p->plane_samples[2] ? p->plane_samples[2] : p->chroma_planes[1]}};
}

// An SSE of 0 counts as 1 to keep the logarithm finite. For 176 x 144 samples with peak 255 an
// exact match therefore reads about 92.17 dB.
float psnr_of(double peak_area, int64_t sse) {
  return static_cast<float>(10.0 * std::log10(peak_area / static_cast<double>(sse == 0 ? 1 : sse)));
}

// PSNR of the SSE triple and the running means of the run and of the picture's type.
void finish_psnr(const int64_t sse[3]) {
  QualityStats &q = *quality;
  const double max_y = img->max_pel_value[0], max_c = img->max_pel_value[1];
  for (int k = 0; k < 3; ++k)
    q.sse_cur[k] = static_cast<float>(sse[k]);
  q.psnr_cur[0] =
      psnr_of(static_cast<double>(input->SourceWidth) * input->SourceHeight * max_y * max_y, sse[0]);
  for (int k = 1; k < 3; ++k)
    q.psnr_cur[k] =
        has_chroma() ? psnr_of(max_c * max_c * input->chroma_frame_width * input->chroma_frame_height, sse[k])
                     : 0.0f;

  if (img->anchor_count != 0) {
    // The mean gives the old value the weight u - 1, so quality_frames must include this picture
    // already: with u = 3, a mean of 36 and a new value of 39 give (72 + 39) / 3 = 37. Note that
    // sse_sum holds a mean as well.
    const int u = q.quality_frames;
    if (u > 0)
      for (int k = 0; k < 3; ++k) {
        q.psnr_avg[k] = (static_cast<float>(u - 1) * q.psnr_avg[k] + q.psnr_cur[k]) / static_cast<float>(u);
        q.sse_sum[k] = (static_cast<float>(u - 1) * q.sse_sum[k] + q.sse_cur[k]) / static_cast<float>(u);
      }
  } else {
    // The first anchor restarts the means from its own values, and the type means from zero.
    for (int k = 0; k < 3; ++k) {
      q.psnr_first[k] = q.psnr_avg[k] = q.psnr_cur[k];
      q.sse_sum[k] = q.sse_cur[k];
    }
    for (int t = 0; t < 5; ++t)
      q.psnr_by_type_y[t] = q.psnr_by_type_u[t] = q.psnr_by_type_v[t] = 0;
  }

  // A bottom field turned from I into P is measured as P, which may not have been counted yet.
  const int t = img->slice_type;
  // The type count must include this picture too; at 0 the type mean is left alone, which also
  // avoids dividing by zero.
  const int n = pictures_by_type[t];
  if (n > 0) {
    const float fn = static_cast<float>(n), fm = static_cast<float>(n - 1);
    q.psnr_by_type_y[t] = (fm * q.psnr_by_type_y[t] + q.psnr_cur[0]) / fn;
    q.psnr_by_type_u[t] = (fm * q.psnr_by_type_u[t] + q.psnr_cur[1]) / fn;
    q.psnr_by_type_v[t] = (fm * q.psnr_by_type_v[t] + q.psnr_cur[2]) / fn;
  }
}

} // namespace

int64_t plane_sse(imgpel **a, imgpel **b, int width, int height) {
  int64_t s = 0;
  for (int y = 0; y < height; ++y) {
    const imgpel *ra = a[y], *rb = b[y];
    int64_t row = 0;
    for (int x = 0; x < width; ++x) {
      const int d = static_cast<int>(ra[x]) - static_cast<int>(rb[x]);
      row += d * d;
    }
    s += row;
  }
  return s;
}

// Leaves raw SSE in psnr_cur, with no conversion to dB, and does not touch the running means.
// Field pictures are compared through the combined field planes, so both fields must have been
// combined before.
void measure_picture_sse() {
  int64_t sse[3];
  const PlaneSet src = frame_source();
  if (img->structure == FRAME)
    sse_of(src, picture_planes(enc_cur_picture), sse);
  else
    sse_of(src,
           {{field_combine_luma, field_combine_chroma ? field_combine_chroma[0] : nullptr,
             field_combine_chroma ? field_combine_chroma[1] : nullptr}},
           sse);
  for (int k = 0; k < 3; ++k)
    quality->psnr_cur[k] = static_cast<float>(sse[k]);
}

void measure_picture_sse_planes() {
  int64_t sse[3];
  sse_of_planes(colour_plane_set(enc_cur_picture), sse);
  for (int k = 0; k < 3; ++k)
    quality->psnr_cur[k] = static_cast<float>(sse[k]);
}

// Measures the picture that is kept: the combined fields, or the frame that picture_candidate
// selects, so the candidate must be decided first.
void measure_picture_psnr() {
  int64_t sse[3];
  const PlaneSet src = frame_source();
  if (img->fld_flag)
    sse_of(src,
           {{field_combine_luma, field_combine_chroma ? field_combine_chroma[0] : nullptr,
             field_combine_chroma ? field_combine_chroma[1] : nullptr}},
           sse);
  else
    sse_of(src, picture_planes(enc_frame_picture[img->picture_candidate]), sse);
  finish_psnr(sse);
}

void measure_picture_psnr_planes() {
  int64_t sse[3];
  sse_of_planes(colour_plane_set(enc_frame_picture[0]), sse);
  finish_psnr(sse);
}

int decide_between_pictures(Picture *first, Picture *second, int qp) {
  // At QP 28 this is 2^(16/3) * 0.68, about 27.4, and about 54.8 after the doubling for B and SP
  // pictures.
  double lambda = std::pow(2.0, (qp - 12) / 3.0) * (qp >= 20 ? 0.68 : 0.55);
  if (input->NumberBFrames != 0 && (img->slice_type == B_SLICE || img->slice_type == SP_SLICE))
    lambda *= 2;
  const long double d1 =
      static_cast<long double>(first->distortion_y) + first->distortion_u + first->distortion_v;
  const long double d2 =
      static_cast<long double>(second->distortion_y) + second->distortion_u + second->distortion_v;
  return rd_cost_prefers_second(d1, d2, first->bits, second->bits, lambda);
}

// On equal cost the lower distortion wins, and a full tie keeps the first. With lambda 10,
// distortions 1000 and 900 and bits 100 and 110, both cost 2000 and the second is chosen.
int rd_cost_prefers_second(long double d1, long double d2, int r1, int r2, double lambda) {
  const long double c1 = d1 + static_cast<long double>(lambda) * r1;
  const long double c2 = d2 + static_cast<long double>(lambda) * r2;
  return (c2 < c1 || (c2 == c1 && d2 < d1)) ? 1 : 0;
}

} // namespace quelvo
