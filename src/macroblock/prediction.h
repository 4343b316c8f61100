// Inter prediction and intra chroma prediction.
#pragma once

#include "global.h"

namespace quelvo {

void interp_chroma_block_bilinear(imgpel dst[4][4], int x, int y, short ******mv, int list, int ref,
                                  int block_type, int c);
void fetch_chroma_block_subpel(imgpel dst[4][4], int x, int y, short ******mv, int list, int ref,
                               int block_type, int c);

} // namespace quelvo
