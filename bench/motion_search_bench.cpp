// Benchmark of the motion search: every macroblock of a CIF picture under global motion searched for all
// seven block types against two references, with the fast full search (SearchMode 0), the full search
// (-1) and the predictive searches (1 UMHEX, 2 simplified UMHEX, 3 EPZS), in macroblocks per second,
// with the block distortions each search asks for (the fast full search's 4x4 table entries are counted
// apart) and the summed cost of the cheapest reference of every partition.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "configfile.h"
#include "control/global_records.h"
#include "control/memalloc.h"
#include "global.h"
#include "macroblock/macroblock.h"
#include "motion/block_search.h"
#include "motion/epzs.h"
#include "motion/fast_full_search.h"
#include "motion/full_search.h"
#include "motion/me_module.h"
#include "motion/smp_umhex.h"
#include "motion/umhex.h"
#include "picture/image.h"
#include "picture/source_input.h"
#include "refbuf/mbuffer.h"
#include "refbuf/subsample.h"

using namespace quelvo;

namespace {

constexpr int kWidth = 352, kHeight = 288, kRefs = 2;
constexpr int kMbsX = kWidth / 16, kMbsY = kHeight / 16;

void neighbour(MacroblockRecord *mb, int xN, int yN, int, NeighbourPosition *out) {
  const int col = mb->mb_addr_self % kMbsX, row = mb->mb_addr_self / kMbsX;
  *out = NeighbourPosition{0, 0, 0, 0, 0, 0};
  if (yN > 15 || (xN > 15 && yN >= 0))
    return;
  const int nc = xN < 0 ? col - 1 : (xN > 15 ? col + 1 : col), nr = yN < 0 ? row - 1 : row;
  if (nc < 0 || nc >= kMbsX || nr < 0)
    return;
  *out = NeighbourPosition{1, nr * kMbsX + nc, (xN + 16) % 16, (yN + 16) % 16, 0, 0};
  out->abs_x = nc * 16 + out->x_in_mb;
  out->abs_y = nr * 16 + out->y_in_mb;
}

// Deterministic moving texture: picture t is the pattern shifted by t quarter-ish samples.
imgpel sample(int x, int y, int t) {
  uint32_t h = uint32_t(x + 3 * t + 1000) * 73856093u ^ uint32_t(y - 2 * t + 1000) * 19349663u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  return imgpel(((h >> 8) & 127) + ((x + y) & 127));
}

// Distortion calls through the routine slots, and the samples they compare.
int64_t slot_calls = 0, slot_samples = 0;
MeDistortionFn counted[3];
template <int S> int counting(const imgpel *orig, int height, int width, int64_t budget, int x, int y) {
  ++slot_calls;
  slot_samples += int64_t(width) * height;
  return counted[S](orig, height, width, budget, x, y);
}

void start_engine(int mode) {
  allocate_predictive_search(mode);
  if (mode == 1)
    set_umhex_block_thresholds();
  else if (mode == 3)
    prepare_epzs_colocated_mvs(epzs_colocated, listX);
}

void stop_engine(int mode) { release_predictive_search(mode); }

} // namespace

int main(int argc, char **argv) {
  const int passes = argc > 1 ? std::atoi(argv[1]) : 3;
  static PictureCodingState state{};
  img = &state;
  img->luma_width = kWidth, img->luma_height = kHeight;
  img->luma_width_blk4 = kWidth / 4, img->luma_height_blk4 = kHeight / 4;
  pad_luma_width = kWidth + 40;
  img->PicWidthInMbs = kMbsX, img->FrameHeightInMbs = kMbsY;
  img->FrameSizeInMbs = img->PicSizeInMbs = kMbsX * kMbsY;
  img->BitDepthY = 8;
  img->max_pel_value[0] = img->max_pel_value_cur = 255;
  img->max_ref_pictures = kRefs;
  img->level_index = 9;
  img->slice_type = P_SLICE;
  input->SearchRange = 16;
  input->RestrictSearchRange = 2;
  input->RDOptimization = 1;
  // The engines' shipped settings.
  input->EPZSPattern = 2, input->EPZSDualRefinement = 3, input->EPZSFixedPredictors = 2;
  input->EPZSTemporal = 0, input->EPZSSpatialMem = 1, input->EPZSSubPelME = 1;
  input->EPZSMinThresScale = 0, input->EPZSMedThresScale = 1, input->EPZSMaxThresScale = 2;
  input->EPZSSubPelThresScale = 2;
  input->BitDepthLuma = input->BitDepthChroma = 8;
  input->UMHexDSR = 1, input->UMHexScale = 3, input->QPPSlice = 28;
  const int sizes[8][2] = {{16, 16}, {16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
  for (int bt = 0; bt < 8; ++bt)
    for (int k = 0; k < 2; ++k) {
      input->block_size_pels[bt][k] = sizes[bt][k];
      input->block_size_4x4[bt][k] = sizes[bt][k] / 4;
    }
  for (int bt = 1; bt < 8; ++bt)
    input->block_type_by_size[sizes[bt][0] / 4 - 1][sizes[bt][1] / 4 - 1] = bt;
  neighbour_position_routine = neighbour;
  std::vector<MacroblockRecord> mbs(kMbsX * kMbsY);
  for (int i = 0; i < kMbsX * kMbsY; ++i)
    mbs[i].mb_addr_self = i;
  img->mb_data = mbs.data();
  get_mem_mv(&img->mv_predictors);
  get_mem_mv(&img->searched_mvs);
  enc_cur_picture = alloc_storable_picture(FRAME, kWidth, kHeight, 0, 0);
  StorablePictureRecord *list0[kRefs];
  for (int r = 0; r < kRefs; ++r) {
    list0[r] = alloc_storable_picture(FRAME, kWidth, kHeight, 0, 0);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        list0[r]->luma_plane[y][x] = sample(x, y, r + 1);
    UnifiedOneForthPixPicture(list0[r]);
  }
  listX[0] = list0;
  list_size[0] = kRefs;
  get_mem2Dpel(&source_luma, kHeight, kWidth);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      source_luma[y][x] = sample(x, y, 0);
  imgY_org = source_luma; // the searches read the macroblock's source view

  const int lambda[3] = {4 << 16, 4 << 16, 4 << 16};
  for (int mode : {0, -1, 1, 2, 3}) {
    input->SearchMode = mode;
    Init_Motion_Search_Module();
    start_engine(mode);
    for (int st = 0; st < 3; ++st)
      counted[st] = me_dist_uni[st];
    me_dist_uni[0] = counting<0>, me_dist_uni[1] = counting<1>, me_dist_uni[2] = counting<2>;
    slot_calls = slot_samples = 0;
    int64_t table_entries = 0;
    const auto start = std::chrono::steady_clock::now();
    int64_t cost_sum = 0;
    for (int pass = 0; pass < passes; ++pass) {
      for (int addr = 0; addr < kMbsX * kMbsY; ++addr) {
        img->mb_addr = addr;
        img->mb_pel_x = img->org_pel_x = 16 * (addr % kMbsX);
        img->mb_pel_y = img->org_pel_y = 16 * (addr / kMbsX);
        img->blk4_x = img->org_pel_x / 4, img->blk4_y = img->org_pel_y / 4;
        if (mode == 0) {
          for (int l = 0; l < 2; ++l)
            for (int r = 0; r < kRefs; ++r)
              search_setup_done[l][r] = 0;
          // Each reference's table holds 16 4x4 distortions per window position.
          for (int r = 0; r < kRefs; ++r)
            table_entries += 16 * int64_t(spiral_positions(input->SearchRange));
        }
        for (int bt = 1; bt <= 7; ++bt)
          for (int p = 0; p < (bt == 1 ? 1 : (bt < 4 ? 2 : 4)); ++p) {
            estimate_partition_motion(&mbs[addr], bt, p, lambda);
            // The decision keeps the cheapest reference.
            int best = partition_motion_cost[bt][0][0][p];
            for (int r = 1; r < kRefs; ++r)
              best = std::min(best, partition_motion_cost[bt][0][r][p]);
            cost_sum += best;
          }
      }
    }
    const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
    const double mbs_done = double(passes) * kMbsX * kMbsY;
    std::printf("SearchMode %2d: %9.1f macroblocks/s, %8.1f distortion calls/MB (%8.0f samples/MB)", mode,
                mbs_done / t.count(), slot_calls / mbs_done, slot_samples / mbs_done);
    if (mode == 0)
      std::printf(" + %6.0f 4x4 table entries/MB", table_entries / mbs_done);
    std::printf(", cost sum %lld\n", (long long)cost_sum);
    stop_engine(mode);
    release_motion_search_tables();
  }
  return 0;
}
