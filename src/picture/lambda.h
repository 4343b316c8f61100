// Lagrange multiplier tables of a slice, for every slice kind and QP.
#pragma once

namespace quelvo {

// Slice kinds indexing the lambda tables: 0 P, 1 B, 2 I, 3 SP, 4 SI, 5 reference B.
constexpr int kLambdaKindRefB = 5;

// Fills lambda_mode, lambda_motion, lambda_motion_fp and (with CtxAdptLagrangeMult) lambda_ctx_factor
// of img for qp -QpBdOffsetY .. 51.
void compute_lambda_tables();

} // namespace quelvo
