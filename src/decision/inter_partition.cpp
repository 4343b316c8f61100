#include "decision/inter_partition.h"

#include <cstdio>
#include <cstdlib>

#include "decision/mode_decision.h"
#include "global.h"
#include "macroblock/macroblock.h"
#include "motion/skip_direct.h"
#include "picture/image.h"
#include "refbuf/mbuffer.h"

namespace quelvo {

namespace {

bool is_b_slice() { return img->slice_type == B_SLICE; }

// Reference of list l for the 8x8 block b of mode, -1 where the block does not use the list.
int block_reference(int mode, int b, int l, int bx, int by) {
  const MacroblockRecord *mb = &img->mb_data[img->mb_addr];
  const int pdir = mb->b8pdir[b];
  if (pdir < 0)
    return -1;
  if (mode == 0 || (mode == P8x8 && mb->b8mode[b] == 0)) {
    if (!is_b_slice())
      return l == 0 ? 0 : -1;
    return direct_block_refs ? direct_block_refs[l][by][bx] : -1;
  }
  if (mode == 1 && mb->bipred_me_mode != 0 && pdir == 2)
    return 0;
  const int row = mode == P8x8 ? P8x8 : mode;
  if (l == 0)
    return (pdir == 0 || pdir == 2) ? mode_ref_l0[row][b] : -1;
  return (pdir == 1 || pdir == 2) ? mode_ref_l1[row][b] : -1;
}

} // namespace

void SetModesAndRefframeForBlocks(MacroblockRecord *mb, int mode) {
  mb->mb_type = mode;
  mb->bipred_me_mode = static_cast<int16_t>(mode == 1 ? img->bipred_variant[1] : 0);
  const int bx0 = img->blk4_x, by0 = img->blk4_y;
  for (int b = 0; b < 4; ++b) {
    switch (mode) {
    case 0:
      mb->b8mode[b] = 0;
      mb->b8pdir[b] = is_b_slice() && direct_block_dir
                          ? direct_block_dir[by0 + 2 * (b >> 1)][bx0 + 2 * (b & 1)]
                          : 0;
      break;
    case 1:
    case 2:
    case 3:
      mb->b8mode[b] = mode;
      mb->b8pdir[b] = mode_pdir[mode][b];
      break;
    case P8x8:
      mb->b8mode[b] = p8x8_sub_modes[b];
      mb->b8pdir[b] = mode_pdir[P8x8][b];
      break;
    case I4MB:
      mb->b8mode[b] = IBLOCK;
      mb->b8pdir[b] = -1;
      break;
    case I16MB:
      mb->b8mode[b] = 0;
      mb->b8pdir[b] = -1;
      break;
    case I8MB:
      mb->b8mode[b] = I8MB;
      mb->b8pdir[b] = -1;
      mb->luma_transform_size_8x8_flag = 1;
      break;
    case IPCM:
      mb->b8mode[b] = IPCM;
      mb->b8pdir[b] = -1;
      mb->luma_transform_size_8x8_flag = 0;
      break;
    default:
      std::printf("Unsupported mode in SetModesAndRefframeForBlocks!\n");
      std::fflush(stdout);
      std::exit(1);
    }
  }

  // References and their identifiers of the 16 4x4 blocks.
  StorablePictureRecord *pic = enc_cur_picture;
  const bool intra = mode == I4MB || mode == I16MB || mode == I8MB || mode == IPCM;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      const int b = 2 * (j >> 1) + (i >> 1);
      const int bx = bx0 + i, by = by0 + j;
      for (int l = 0; l < 2; ++l) {
        const int ref = intra ? -1 : block_reference(mode, b, l, bx, by);
        pic->block_ref_idx[l][by][bx] = static_cast<int8_t>(ref);
        pic->block_ref_pic_ids[l][by][bx] = ref < 0 ? -1 : pic->list_pic_ids[0][mb->list_offset + l][ref];
      }
    }
}

} // namespace quelvo
