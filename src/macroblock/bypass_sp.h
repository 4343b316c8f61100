// Transform-bypass coding paths (borrowed declarations of the macroblock subsystem).
#pragma once

namespace quelvo {

// Direction of the residual DPCM of the residual given to the bypass routines: 0 vertical, 1 horizontal,
// 9 none.
extern int lossless_dpcm_mode;

// Residual DPCM on blocks of a 16x16 residual array: forward differencing along mode (0 vertical,
// 1 horizontal) and its inverse (running sums); the first row or column is never changed.
void residual_dpcm_fwd(int (*res)[16], int mode, int y, int x, int width, int height);
void residual_dpcm_inv(int (*res)[16], int mode, int y, int x, int width, int height);

} // namespace quelvo
