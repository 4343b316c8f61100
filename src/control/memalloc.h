// Zeroed N-dimensional arrays built as nested pointer arrays, and their release.
// Each allocation returns the bytes of element data it allocated (pointer arrays not counted).
#pragma once

#include <cstdint>

#include "global.h"

namespace quelvo {

int64_t get_mem2D(uint8_t ***array2D, int rows, int cols);
int64_t get_mem3D(uint8_t ****array3D, int d1, int rows, int cols);
int64_t get_mem2Dint(int ***array2D, int rows, int cols);
int64_t get_mem3Dint(int ****array3D, int d1, int rows, int cols);
int64_t get_mem4Dint(int *****array4D, int d1, int d2, int rows, int cols);
int64_t get_mem5Dint(int ******array5D, int d1, int d2, int d3, int rows, int cols);
int64_t get_mem2Dint64(int64_t ***array2D, int rows, int cols);
int64_t get_mem3Dint64(int64_t ****array3D, int d1, int rows, int cols);
int64_t get_mem2Dshort(short ***array2D, int rows, int cols);
int64_t get_mem3Dshort(short ****array3D, int d1, int rows, int cols);
int64_t get_mem4Dshort(short *****array4D, int d1, int d2, int rows, int cols);
int64_t get_mem5Dshort(short ******array5D, int d1, int d2, int d3, int rows, int cols);
int64_t get_mem6Dshort(short *******array6D, int d1, int d2, int d3, int d4, int rows, int cols);
int64_t get_mem2Dpel(imgpel ***array2D, int rows, int cols);
int64_t get_mem3Dpel(imgpel ****array3D, int d1, int rows, int cols);
int64_t get_mem4Dpel(imgpel *****array4D, int d1, int d2, int rows, int cols);
int64_t get_mem5Dpel(imgpel ******array5D, int d1, int d2, int d3, int rows, int cols);
// Column index runs from -offset to cols - offset - 1.
int64_t get_mem2Ddb_offset(double ***array2D, int rows, int cols, int offset);
// Middle index runs from -offset to d2 - offset - 1.
int64_t get_mem3Ddb_offset(double ****array3D, int d1, int d2, int d3, int offset);
int64_t get_mem3Dint_offset(int ****array3D, int d1, int d2, int d3, int offset);
// Field views (even and odd rows) of a frame plane of height h, sharing its samples.
int64_t init_top_bot_planes(imgpel **frame, int height, imgpel ***top, imgpel ***bottom);

void free_mem2D(uint8_t **array2D);
void free_mem3D(uint8_t ***array3D, int d1);
void free_mem2Dint(int **array2D);
void free_mem3Dint(int ***array3D, int d1);
void free_mem4Dint(int ****array4D, int d1, int d2);
void free_mem5Dint(int *****array5D, int d1, int d2, int d3);
void free_mem2Dint64(int64_t **array2D);
void free_mem3Dint64(int64_t ***array3D, int d1);
void free_mem2Dshort(short **array2D);
void free_mem3Dshort(short ***array3D, int d1);
void free_mem4Dshort(short ****array4D, int d1, int d2);
void free_mem5Dshort(short *****array5D, int d1, int d2, int d3);
void free_mem6Dshort(short ******array6D, int d1, int d2, int d3, int d4);
void free_mem2Dpel(imgpel **array2D);
void free_mem3Dpel(imgpel ***array3D, int d1);
void free_mem4Dpel(imgpel ****array4D, int d1, int d2);
void free_mem5Dpel(imgpel *****array5D, int d1, int d2, int d3);
void free_mem2Ddb_offset(double **array2D, int offset);
void free_mem3Ddb_offset(double ***array3D, int d1, int d2, int offset);
void free_mem3Dint_offset(int ***array3D, int d1, int d2, int offset);
void release_top_bot_planes(imgpel **top, imgpel **bottom);

} // namespace quelvo
