/*
 * Picks which macroblock addresses are due for a refresh in each picture, and moves the SP
 * coefficient levels of a picture to and from raw int files. RandomIntraInit has to come first: it
 * builds a shuffled list of the macroblock addresses, from which advance_intra_refresh takes the
 * next window for is_refresh_intra_mb to search. The shuffle draws from the shared generator, so
 * it also shifts what later callers of random_draw receive. Dumping and loading share
 * sp_output_count, which chooses between creating and appending on output and is the record index
 * on input.
 */
#include "picture/intra_refresh.h"

#include <cstdio>
#include <cstdlib>

#include "configfile.h"
#include "control/errors.h"
#include "global.h"

namespace quelvo {

int **sp_level_map = nullptr;
int ***sp_level_map_uv = nullptr;
int sp_output_count = 0;

namespace {

uint32_t random_state = 1;

int *refresh_pattern = nullptr;
int *intra_mbs = nullptr;
int refresh_count = 0;
int refresh_total = 0;
int refresh_size = 0;

[[noreturn]] void sp_file_failure(const char *format, const char *name) {
  std::printf(format, name);
  std::fflush(stdout);
  std::exit(-1);
}

bool write_plane(FILE *f, int **rows, int height, int width) {
  for (int y = 0; y < height; ++y)
    if (std::fwrite(rows[y], sizeof(int), static_cast<size_t>(width), f) != static_cast<size_t>(width))
      return false;
  return true;
}

bool read_plane(FILE *f, int **rows, int height, int width) {
  for (int y = 0; y < height; ++y)
    if (std::fread(rows[y], sizeof(int), static_cast<size_t>(width), f) != static_cast<size_t>(width))
      return false;
  return true;
}

} // namespace

void random_seed(uint32_t seed) { random_state = seed; }

int random_draw() {
  // The state wraps modulo 2^32 and the draw is bits 16 to 30 of it. From seed 1 the state becomes
  // 2745024, which gives 41.
  random_state = random_state * 214013u + 2531011u;
  return static_cast<int>((random_state >> 16) & 32767);
}

void RandomIntraInit(int width_mbs, int height_mbs, int count) {
  // Seeding comes before the early return, so a run without refresh also starts its later draws
  // from seed 1.
  random_seed(1);
  refresh_count = count;
  refresh_total = 0;
  refresh_size = width_mbs * height_mbs;
  if (count == 0)
    return;
  refresh_pattern = static_cast<int *>(std::calloc(static_cast<size_t>(refresh_size), sizeof(int)));
  if (!refresh_pattern)
    report_alloc_failure("RandomIntraInit: RefreshPattern");
  intra_mbs = static_cast<int *>(std::calloc(static_cast<size_t>(count), sizeof(int)));
  if (!intra_mbs)
    report_alloc_failure("RandomIntraInit: IntraMBs");
  for (int i = 0; i < refresh_size; ++i)
    refresh_pattern[i] = -1;
  // A draw reaches only slots below 32768: once those are all filled, the remaining positions take
  // the empty slots in increasing order (drawing would never end on larger pictures).
  const int reachable = imin(refresh_size, 32768);
  int i = 0;
  for (; i < reachable; ++i) {
    int r;
    // Draws again until it hits an empty slot, so no address is placed twice and the pattern ends
    // as a permutation of 0 .. refresh_size - 1.
    do {
      r = random_draw();
    } while (refresh_pattern[r % refresh_size] != -1);
    refresh_pattern[r % refresh_size] = i;
  }
  for (int slot = 0; i < refresh_size; ++slot)
    if (refresh_pattern[slot] == -1)
      refresh_pattern[slot] = i++;
}

void advance_intra_refresh() {
  if (refresh_count < 1)
    return;
  int old = refresh_total;
  refresh_total += refresh_count;
  // The window starts one count past the old total and wraps at the picture size. With 2 per
  // picture and 5 macroblocks, successive calls read slots 2 3, then 4 0, then 1 2.
  for (int i = 0; i < refresh_count; ++i)
    intra_mbs[i] = refresh_pattern[(refresh_count + old + i) % refresh_size];
}

int is_refresh_intra_mb(int mb_addr) {
  for (int i = 0; i < refresh_count; ++i)
    if (intra_mbs[i] == mb_addr)
      return 1;
  return 0;
}

void release_intra_refresh() {
  // The count tells whether the arrays were allocated; clearing it below turns a second release,
  // and an advance without a new init, into no-ops.
  if (refresh_count > 0) {
    std::free(refresh_pattern);
    std::free(intra_mbs);
  }
  refresh_pattern = intra_mbs = nullptr;
  refresh_count = 0;
}

void dump_sp_levels() {
  FILE *f = std::fopen(input->SP_output_name, sp_output_count == 0 ? "wb" : "ab");
  if (sp_output_count == 0)
    ++sp_output_count;
  if (!f)
    sp_file_failure("Fatal: cannot open SP output file '%s', exit (-1)\n", input->SP_output_name);
  bool ok = write_plane(f, sp_level_map, img->luma_height, img->luma_width);
  for (int uv = 0; uv < 2 && ok; ++uv)
    ok = write_plane(f, sp_level_map_uv[uv], img->chroma_height, img->chroma_width);
  // fclose is tested first so that the file is closed after a short write too, and a failure to
  // flush buffered data counts as a write error.
  if (std::fclose(f) != 0 || !ok)
    sp_file_failure("Fatal: cannot write SP output file '%s', exit (-1)\n", input->SP_output_name);
}

void load_sp_levels() {
  // With ChangeQPStart 10, display frames 0 to 9 read the second name, 10 to 19 the first, 20 to
  // 29 the second again. The test for a positive value also guards the modulo against zero.
  const char *name =
      (input->ChangeQPStart > 0 && img->display_frame_no % (2 * input->ChangeQPStart) >= input->ChangeQPStart)
          ? input->SP2_input_name1
          : input->SP2_input_name2;
  FILE *f = std::fopen(name, "rb");
  if (!f)
    sp_file_failure("Fatal: cannot open SP input file '%s', exit (-1)\n", name);
  // A record is luma plus two quarter-size chroma planes of 4-byte levels. For 176 x 144 that is
  // 38016 levels, so record 1 starts at byte 152064.
  long long offset = 4LL * sp_output_count * (3LL * img->luma_sample_count / 2);
  if (std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0)
    sp_file_failure("Fatal: cannot seek in SP input file, exit (-1)\n%s", "");
  ++sp_output_count;
  bool ok = read_plane(f, sp_level_map, img->luma_height, img->luma_width);
  for (int uv = 0; uv < 2 && ok; ++uv)
    ok = read_plane(f, sp_level_map_uv[uv], img->chroma_height, img->chroma_width);
  std::fclose(f);
  if (!ok)
    sp_file_failure("Fatal: cannot read in SP input file, exit (-1)\n%s", "");
}

} // namespace quelvo
