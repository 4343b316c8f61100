/*
 * Turns the configured Lagrange options into per-QP multipliers stored in img. One branch serves
 * the low-complexity decision, where the mode multiplier is on the scale of absolute differences,
 * and the other the RD decision, where it is on the scale of squared error. Both hand each mode
 * value to set_motion_lambdas, which converts it to the distortion measure of each motion search
 * precision. The context factors are filled in a separate last pass because they read motion
 * multipliers of other QPs.
 */
#include "picture/lambda.h"

#include <cmath>

#include "configfile.h"
#include "global.h"
#include "picture/gop.h"

namespace quelvo {

namespace {

// Entry i belongs to QP i + 12, so the 40 entries end at QP 51; lower QPs share entry 0.
constexpr int qp_lambda_table[40] = {1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  4,  4,  4,
                                     5,  6,  6,  7,  8,  9,  10, 11, 13, 14, 16, 18, 20, 23,
                                     25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};

double lambda_weight(int kind) {
  // The order must follow the slice kind numbers, with reference B last at index 5.
  const double w[6] = {input->LambdaWeightPslice,  input->LambdaWeightBslice,  input->LambdaWeightIslice,
                       input->LambdaWeightSPslice, input->LambdaWeightSIslice, input->LambdaWeightRefBslice};
  return w[kind];
}

double fixed_lambda(int kind) {
  const double f[6] = {input->FixedLambdaPslice,  input->FixedLambdaBslice,  input->FixedLambdaIslice,
                       input->FixedLambdaSPslice, input->FixedLambdaSIslice, input->FixedLambdaRefBslice};
  return f[kind];
}

// Adding 0.5 before the cast rounds values that are not negative to the nearest step: 0.85 becomes
// 55706. The value has to stay below 32768 to fit an int.
inline int to_fixed_16_16(double v) { return static_cast<int>(v * 65536 + 0.5); }

// Motion multipliers of one kind and QP: the mode value where the distortion is squared error, its
// square (low-complexity decision) or square root (RD decision) otherwise.
void set_motion_lambdas(int kind, int qp, double value, bool rd) {
  const int dist[3] = {input->MEDistortionFPel, input->MEDistortionHPel, input->MEDistortionQPel};
  // At QP 28 the low-complexity table gives 6, so a precision with distortion type 1 gets 36 and
  // the others get 6.
  for (int d = 0; d < 3; ++d) {
    double m;
    if (rd)
      m = dist[d] == 1 ? value : std::sqrt(value);
    else
      m = dist[d] == 1 ? value * value : value;
    img->lambda_motion[kind][qp][d] = m;
    img->lambda_motion_fp[kind][qp][d] = to_fixed_16_16(m);
  }
}

void set_ctx_factor(int kind, int qp) {
  // The factor comes from the quarter-sample multiplier of a lower QP, floored at 0. Without rate
  // control QP 32 reads QP 28 and QP 31 reads QP 25; with it QP 32 reads QP 26.
  int j = (qp >= 32 && input->RateControlEnable == 0) ? imax(0, qp - 4) : imax(0, qp - 6);
  img->lambda_ctx_factor[kind][qp] = std::log2(1.0 + img->lambda_motion[kind][j][2]);
}

} // namespace

void compute_lambda_tables() {
  const int qp_min = -img->QpBdOffsetY;
  const bool ctx = input->CtxAdptLagrangeMult == 1;
  // Each skipped frame takes 5 percent off, up to half at FrameSkip 10. Only the default formula
  // of the RD branch uses it.
  const double a = iclip3(0.0, 0.5, 0.05 * input->FrameSkip);

  if (input->RDOptimization == 0) {
    for (int k = 0; k <= kLambdaKindRefB; ++k)
      for (int qp = qp_min; qp <= 51; ++qp) {
        // Measured from the lowest QP of the bit depth, so m starts at -12; the power below
        // doubles with every 3 QP steps.
        double m = qp + img->QpBdOffsetY - 12;
        double l;
        if (input->UseExplicitLambdaParams == 1)
          l = std::sqrt(std::pow(2.0, m / 3.0) * lambda_weight(k));
        else if (input->UseExplicitLambdaParams == 2)
          l = std::sqrt(fixed_lambda(k));
        else
          l = qp_lambda_table[imax(0, qp - 12)];
        img->lambda_mode[k][qp] = l;
        set_motion_lambdas(k, qp, l, false);
      }
    // The factor of a negative QP reads the multipliers of QP 0: fill it once all are written.
    if (ctx)
      for (int k = 0; k <= kLambdaKindRefB; ++k)
        for (int qp = qp_min; qp <= 51; ++qp)
          set_ctx_factor(k, qp);
    return;
  }

  const double h = (input->MEDistortionHPel == 2 && input->MEDistortionQPel == 2) ? 1.0 : 0.95;
  // Stops at SI because the reference B row is written together with the B row, from which its
  // default value is derived.
  for (int k = 0; k <= SI_SLICE; ++k)
    for (int qp = qp_min; qp <= 51; ++qp) {
      double m = qp + img->QpBdOffsetY - 12;
      double p2 = std::pow(2.0, m / 3.0);
      double l, ref_b = 0;
      if (input->UseExplicitLambdaParams == 1) {
        l = p2 * lambda_weight(k) * h;
        ref_b = p2 * input->LambdaWeightRefBslice * h;
      } else if (input->UseExplicitLambdaParams == 2) {
        l = fixed_lambda(k) * h;
        ref_b = input->FixedLambdaRefBslice * h;
      } else {
        // For a P slice at QP 28 with no bit depth offset, no B frames and h at 1, m is 16 and the
        // result is 0.85 * 40.3, about 34.3, before the FrameSkip reduction.
        double w = input->NumberBFrames > 0 ? 0.68 : 0.85;
        double f = 1.0;
        if (k == SP_SLICE)
          f = iclip3(1.4, 3.0, m / 12.0);
        else if (k == B_SLICE)
          f = input->NumberBFrames > 0 ? iclip3(2.0, 4.0, m / 6.0) : 4.0;
        l = w * p2 * f * h;
        if (k == B_SLICE) {
          if (input->BReferencePictures == 2 && img->b_picture_index == 0)
            l *= 0.5;
          // The reference B value shrinks with the level in the hierarchy: factor 1.0 at level 0,
          // 0.8 at level 1 and 0.6 from level 2 on. The picture index counts from 1, hence the -
          // 1.
          double g = 0.8;
          if (input->HierarchicalCoding == 2 && gop_structure && img->b_picture_index > 0)
            g = 1.0 - imin(0.4, 0.2 * gop_structure[img->b_picture_index - 1].level);
          // Builds on the B value after its possible halving. The FrameSkip reduction goes in here
          // and not into the plain B value.
          ref_b = l * g * (1.0 - a);
        } else {
          l *= 1.0 - a;
        }
      }
      img->lambda_mode[k][qp] = l;
      set_motion_lambdas(k, qp, l, true);
      if (k == B_SLICE) {
        img->lambda_mode[kLambdaKindRefB][qp] = ref_b;
        set_motion_lambdas(kLambdaKindRefB, qp, ref_b, true);
      }
    }
  // The context factor only reads motion multipliers of lower or equal QP, all written above. It is
  // filled for every kind, so the context-adaptive decision never divides by an unset factor.
  if (ctx)
    for (int k = 0; k <= kLambdaKindRefB; ++k)
      for (int qp = qp_min; qp <= 51; ++qp)
        set_ctx_factor(k, qp);
}

} // namespace quelvo
