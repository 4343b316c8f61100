/*
 * Builds zeroed multi-dimensional arrays as trees of pointer arrays and takes them apart again. A
 * 2D array is one pointer array plus one contiguous element block; from three dimensions up, each
 * function adds a pointer level, calls the next lower function for every entry and sums the byte
 * counts it gets back. The offset variants shift the stored pointers so that negative indices
 * reach the start of the storage, and their release undoes the same shift. Unrepresentable sizes
 * and failed allocations go to report_alloc_failure, while releasing a null array ends in
 * exit_with_error. No array records its own size, so callers must pass the original dimensions and
 * offset to the matching release function.
 */
#include "control/memalloc.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <type_traits>

#include "control/errors.h"

namespace quelvo {

namespace {

// Element count of a block, refusing sizes that cannot be represented.
size_t checked_count(std::initializer_list<int> dims, size_t elem, const char *what) {
  size_t n = 1;
  for (int d : dims) {
    // A negative dimension has to be caught before the cast, which would turn it into a huge
    // unsigned value.
    if (d < 0)
      report_alloc_failure(what);
    size_t ud = static_cast<size_t>(d);
    // The division tests for overflow before the multiplication, because a wrapped product could
    // no longer be recognised. A zero dimension skips the division and makes the count 0, which
    // later dimensions leave at 0.
    if (ud != 0 && n > std::numeric_limits<size_t>::max() / ud)
      report_alloc_failure(what);
    n *= ud;
  }
  // This also covers the size in bytes, so callers can multiply the result by the element size
  // without wrapping. For example, {3, 4} with 2-byte elements gives 12, meaning 24 bytes.
  if (elem != 0 && n > std::numeric_limits<size_t>::max() / elem)
    report_alloc_failure(what);
  return n;
}

// Memory comes from calloc and must go back through std::free, as the release functions do. No
// constructors run, so this suits plain element types and pointers, whose starting value is all
// zero bits.
template <typename T> T *zalloc(size_t count, const char *what) {
  // calloc of zero elements may return nullptr; ask for one so that absent means failed.
  void *p = std::calloc(count ? count : 1, sizeof(T));
  if (!p)
    report_alloc_failure(what);
  return static_cast<T *>(p);
}

// Makes two allocations: the row pointers and a single block holding all rows back to back. With 3
// rows of 4 columns, a[1] is a[0] + 4 and a[2] is a[0] + 8, so the whole plane can be walked
// linearly from a[0].
template <typename T> int64_t alloc2(T ***out, int rows, int cols, const char *what) {
  size_t n = checked_count({rows, cols}, sizeof(T), what);
  // With zero rows this still yields room for one pointer, so storing a[0] below stays in bounds.
  T **a = zalloc<T *>(static_cast<size_t>(rows), what);
  *out = a;
  a[0] = zalloc<T>(n, what);
  for (int i = 1; i < rows; ++i)
    a[i] = a[i - 1] + cols;
  return static_cast<int64_t>(n * sizeof(T));
}

// Needs no dimensions, since a[0] owns the elements of all rows. That holds only while a[0] is
// still the address set at allocation, so code that reorders row pointers must restore it first.
template <typename T> void free2(T **a, const char *name) {
  if (!a || !a[0]) {
    std::snprintf(message_buf, sizeof message_buf, "%s: trying to free unused memory", name);
    exit_with_error(message_buf, 100);
  }
  // The element block goes first, because its address is read out of the pointer array freed next.
  std::free(a[0]);
  std::free(a);
}

// Used by the deeper release functions for a null array. Since it does not return, they can go on
// to index the array right after their check.
[[noreturn]] void unused(const char *name) {
  std::snprintf(message_buf, sizeof message_buf, "%s: trying to free unused memory", name);
  exit_with_error(message_buf, 100);
}

} // namespace

// Generates a 3D allocator of d1 separate planes, each made by the 2D function passed as LOWER.
// The full product is checked before anything is allocated, as the 2D calls only check their own
// plane. Rows are contiguous within a plane but not from one plane to the next. For 2 planes of 3
// by 4 shorts, the result is 2 * 24 = 48 bytes.
#define QV_ALLOC3(NAME, T, LOWER)                                                                            \
  int64_t NAME(T ****out, int d1, int rows, int cols) {                                                      \
    const char *what = #NAME ": array3D";                                                                    \
    checked_count({d1, rows, cols}, sizeof(T), what);                                                        \
    T ***a = zalloc<T **>(static_cast<size_t>(d1), what);                                                    \
    *out = a;                                                                                                \
    int64_t bytes = 0;                                                                                       \
    for (int i = 0; i < d1; ++i)                                                                             \
      bytes += LOWER(&a[i], rows, cols);                                                                     \
    return bytes;                                                                                            \
  }

int64_t get_mem2D(uint8_t ***a, int rows, int cols) { return alloc2(a, rows, cols, "get_mem2D: array2D"); }
int64_t get_mem2Dint(int ***a, int rows, int cols) { return alloc2(a, rows, cols, "get_mem2Dint: array2D"); }
int64_t get_mem2Dint64(int64_t ***a, int rows, int cols) {
  return alloc2(a, rows, cols, "get_mem2Dint64: array2D");
}
int64_t get_mem2Dshort(short ***a, int rows, int cols) {
  return alloc2(a, rows, cols, "get_mem2Dshort: array2D");
}
int64_t get_mem2Dpel(imgpel ***a, int rows, int cols) {
  return alloc2(a, rows, cols, "get_mem2Dpel: array2D");
}

// The element type given here must match that of the 2D function, which fills in the plane
// pointers.
QV_ALLOC3(get_mem3D, uint8_t, get_mem2D)
QV_ALLOC3(get_mem3Dint, int, get_mem2Dint)
QV_ALLOC3(get_mem3Dint64, int64_t, get_mem2Dint64)
QV_ALLOC3(get_mem3Dshort, short, get_mem2Dshort)
QV_ALLOC3(get_mem3Dpel, imgpel, get_mem2Dpel)
#undef QV_ALLOC3

#define QV_ALLOC_UP_T(NAME, T, DIMSTR, PARAMS, ARGS, LOWER, ...)                                             \
  int64_t NAME PARAMS {                                                                                      \
    const char *what = #NAME ": array" DIMSTR;                                                               \
    checked_count({__VA_ARGS__}, sizeof(T), what);                                                           \
    using Elem = std::remove_pointer_t<std::remove_pointer_t<decltype(out)>>;                                \
    Elem *a = zalloc<Elem>(static_cast<size_t>(d1), what);                                                   \
    *out = a;                                                                                                \
    int64_t bytes = 0;                                                                                       \
    for (int i = 0; i < d1; ++i)                                                                             \
      bytes += LOWER ARGS;                                                                                   \
    return bytes;                                                                                            \
  }

QV_ALLOC_UP_T(get_mem4Dint, int, "4D", (int *****out, int d1, int d2, int rows, int cols),
              (&a[i], d2, rows, cols), get_mem3Dint, d1, d2, rows, cols)
QV_ALLOC_UP_T(get_mem5Dint, int, "5D", (int ******out, int d1, int d2, int d3, int rows, int cols),
              (&a[i], d2, d3, rows, cols), get_mem4Dint, d1, d2, d3, rows, cols)
QV_ALLOC_UP_T(get_mem4Dshort, short, "4D", (short *****out, int d1, int d2, int rows, int cols),
              (&a[i], d2, rows, cols), get_mem3Dshort, d1, d2, rows, cols)
QV_ALLOC_UP_T(get_mem5Dshort, short, "5D", (short ******out, int d1, int d2, int d3, int rows, int cols),
              (&a[i], d2, d3, rows, cols), get_mem4Dshort, d1, d2, d3, rows, cols)
QV_ALLOC_UP_T(get_mem6Dshort, short, "6D",
              (short *******out, int d1, int d2, int d3, int d4, int rows, int cols),
              (&a[i], d2, d3, d4, rows, cols), get_mem5Dshort, d1, d2, d3, d4, rows, cols)
QV_ALLOC_UP_T(get_mem4Dpel, imgpel, "4D", (imgpel * ****out, int d1, int d2, int rows, int cols),
              (&a[i], d2, rows, cols), get_mem3Dpel, d1, d2, rows, cols)
QV_ALLOC_UP_T(get_mem5Dpel, imgpel, "5D", (imgpel * *****out, int d1, int d2, int d3, int rows, int cols),
              (&a[i], d2, d3, rows, cols), get_mem4Dpel, d1, d2, d3, rows, cols)
#undef QV_ALLOC_UP_T

int64_t get_mem2Ddb_offset(double ***out, int rows, int cols, int offset) {
  const char *what = "get_mem2Ddb_offset: array2D";
  size_t n = checked_count({rows, cols}, sizeof(double), what);
  double **a = zalloc<double *>(static_cast<size_t>(rows), what);
  *out = a;
  // Row 0 points offset elements into the block, and the other rows inherit the shift. With 4
  // columns and an offset of 1, a[0][-1] is the first element of the block and a[0][2] the last of
  // row 0.
  a[0] = zalloc<double>(n, what) + offset;
  for (int i = 1; i < rows; ++i)
    a[i] = a[i - 1] + cols;
  return static_cast<int64_t>(n * sizeof(double));
}

// Differs from the other 3D arrays in layout: all d1 * d2 middle pointers share one block, and
// each innermost run of d3 elements is its own allocation. The innermost index is not shifted and
// starts at 0.
template <typename T>
static int64_t alloc3_offset(T ****out, int d1, int d2, int d3, int offset, const char *what) {
  size_t n = checked_count({d1, d2, d3}, sizeof(T), what);
  T ***a = zalloc<T **>(static_cast<size_t>(d1), what);
  *out = a;
  T **block = zalloc<T *>(checked_count({d1, d2}, sizeof(T *), what), what);
  for (int i = 0; i < d1; ++i) {
    // With d2 = 4 and offset = 1, a[1] is block + 5, so a[1][-1] is block[4], the first pointer
    // belonging to entry 1.
    a[i] = block + static_cast<size_t>(i) * d2 + offset;
    // The loop runs over the shifted index range, which fills exactly d2 pointers for each entry.
    for (int j = -offset; j < d2 - offset; ++j)
      a[i][j] = zalloc<T>(static_cast<size_t>(d3), what);
  }
  return static_cast<int64_t>(n * sizeof(T));
}

int64_t get_mem3Ddb_offset(double ****out, int d1, int d2, int d3, int offset) {
  return alloc3_offset(out, d1, d2, d3, offset, "get_mem3Ddb_offset: array3D");
}
int64_t get_mem3Dint_offset(int ****out, int d1, int d2, int d3, int offset) {
  return alloc3_offset(out, d1, d2, d3, offset, "get_mem3Dint_offset: array3D");
}

int64_t init_top_bot_planes(imgpel **frame, int height, imgpel ***top, imgpel ***bottom) {
  // The division rounds down, so an odd height leaves the last frame row out of both views: height
  // 5 gives rows 0 and 2 to the top field and rows 1 and 3 to the bottom.
  int half = height / 2;
  *top = zalloc<imgpel *>(static_cast<size_t>(half), "init_top_bot_planes: imgTopField");
  *bottom = zalloc<imgpel *>(static_cast<size_t>(half), "init_top_bot_planes: imgBotField");
  for (int i = 0; i < half; ++i) {
    (*top)[i] = frame[2 * i];
    (*bottom)[i] = frame[2 * i + 1];
  }
  // Counts row pointers rather than samples, because no sample storage is allocated here.
  return static_cast<int64_t>(height) * static_cast<int64_t>(sizeof(imgpel *));
}

void free_mem2D(uint8_t **a) { free2(a, "free_mem2D"); }
void free_mem2Dint(int **a) { free2(a, "free_mem2Dint"); }
void free_mem2Dint64(int64_t **a) { free2(a, "free_mem2Dint64"); }
void free_mem2Dshort(short **a) { free2(a, "free_mem2Dshort"); }
void free_mem2Dpel(imgpel **a) { free2(a, "free_mem2Dpel"); }

// Generates the release for the 3D arrays: planes first, then the array that holds their pointers.
// d1 must equal the allocated value, as a smaller one leaks planes and a larger one reads past the
// pointer array. A null plane also ends the program, through the check in the 2D release.
#define QV_FREE3(NAME, T, LOWER)                                                                             \
  void NAME(T ***a, int d1) {                                                                                \
    if (!a)                                                                                                  \
      unused(#NAME);                                                                                         \
    for (int i = 0; i < d1; ++i)                                                                             \
      LOWER(a[i]);                                                                                           \
    std::free(a);                                                                                            \
  }
QV_FREE3(free_mem3D, uint8_t, free_mem2D)
QV_FREE3(free_mem3Dint, int, free_mem2Dint)
QV_FREE3(free_mem3Dint64, int64_t, free_mem2Dint64)
QV_FREE3(free_mem3Dshort, short, free_mem2Dshort)
QV_FREE3(free_mem3Dpel, imgpel, free_mem2Dpel)
#undef QV_FREE3

void free_mem4Dint(int ****a, int d1, int d2) {
  if (!a)
    unused("free_mem4Dint");
  // Only the outer dimensions are needed, because the 2D release at the bottom works without rows
  // and columns. The deeper versions below follow the same pattern, each passing its remaining
  // dimensions down one level.
  for (int i = 0; i < d1; ++i)
    free_mem3Dint(a[i], d2);
  std::free(a);
}
void free_mem5Dint(int *****a, int d1, int d2, int d3) {
  if (!a)
    unused("free_mem5Dint");
  for (int i = 0; i < d1; ++i)
    free_mem4Dint(a[i], d2, d3);
  std::free(a);
}
void free_mem4Dshort(short ****a, int d1, int d2) {
  if (!a)
    unused("free_mem4Dshort");
  for (int i = 0; i < d1; ++i)
    free_mem3Dshort(a[i], d2);
  std::free(a);
}
void free_mem5Dshort(short *****a, int d1, int d2, int d3) {
  if (!a)
    unused("free_mem5Dshort");
  for (int i = 0; i < d1; ++i)
    free_mem4Dshort(a[i], d2, d3);
  std::free(a);
}
void free_mem6Dshort(short ******a, int d1, int d2, int d3, int d4) {
  if (!a)
    unused("free_mem6Dshort");
  for (int i = 0; i < d1; ++i)
    free_mem5Dshort(a[i], d2, d3, d4);
  std::free(a);
}
void free_mem4Dpel(imgpel ****a, int d1, int d2) {
  if (!a)
    unused("free_mem4Dpel");
  for (int i = 0; i < d1; ++i)
    free_mem3Dpel(a[i], d2);
  std::free(a);
}
void free_mem5Dpel(imgpel *****a, int d1, int d2, int d3) {
  if (!a)
    unused("free_mem5Dpel");
  for (int i = 0; i < d1; ++i)
    free_mem4Dpel(a[i], d2, d3);
  std::free(a);
}

void free_mem2Ddb_offset(double **a, int offset) {
  if (!a || !a[0])
    unused("free_mem2Ddb_offset");
  // std::free needs the address calloc returned, so the offset must be the one used at allocation.
  std::free(a[0] - offset);
  std::free(a);
}

template <typename T> static void free3_offset(T ***a, int d1, int d2, int offset, const char *name) {
  if (!a)
    unused(name);
  // The innermost runs were allocated one by one and are released through the same shifted range,
  // while the middle pointers that lead to them still exist.
  for (int i = 0; i < d1; ++i)
    for (int j = -offset; j < d2 - offset; ++j) {
      if (!a[i][j])
        unused(name);
      std::free(a[i][j]);
    }
  // a[0] less the offset is the start of the middle pointer block shared by all d1 entries, so one
  // call releases it for all of them.
  std::free(a[0] - offset);
  std::free(a);
}

void free_mem3Ddb_offset(double ***a, int d1, int d2, int offset) {
  free3_offset(a, d1, d2, offset, "free_mem3Ddb_offset");
}
void free_mem3Dint_offset(int ***a, int d1, int d2, int offset) {
  free3_offset(a, d1, d2, offset, "free_mem3Dint_offset");
}

// Releases only the two row-pointer arrays; the samples still belong to the frame plane. Null
// arguments are accepted, because std::free ignores them.
void release_top_bot_planes(imgpel **top, imgpel **bottom) {
  std::free(top);
  std::free(bottom);
}

} // namespace quelvo
