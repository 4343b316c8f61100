// Source input: input frame index, frame reading, sample unpacking and padding to whole macroblocks.
#pragma once

#include <cstdint>

#include "global.h"

namespace quelvo {

// Source planes at the coded size (allocated at start-up) and their field views.
extern imgpel **source_luma;
extern imgpel ***source_chroma;      // [2]
extern imgpel **source_planes_QZ[3]; // separate colour planes
extern imgpel **source_luma_top;
extern imgpel **source_luma_bot;
extern imgpel **imgUV_org_top[2];
extern imgpel **imgUV_org_bot[2];

// Source-picture accessors: the frame or field view the picture being coded reads.
extern imgpel **imgY_org;
extern imgpel **imgUV_org[2];
extern int cur_source_parity;     // 0 top, 1 bottom field view (0 for frames)
extern imgpel **cur_source_plane; // source plane of the colour plane being coded

extern int gop_start_frame_offset; // input frame offset of the current IDR GOP
extern int input_frame_no;         // result of compute_input_frame_index

int compute_input_frame_index();
void ReadOneFrame(int frame_no, int header_length, int width, int height, int chroma_width,
                  int chroma_height);
// Copies width x height little-endian samples into the plane, clipping each to max_value.
void unpack_source_samples(imgpel **rows, const uint8_t *bytes, int width, int height, int bytes_per_sample,
                           int max_value);
void pad_source_picture(int coded_width, int source_height, int source_width, int coded_height,
                        int chroma_source_width, int chroma_source_height, int coded_chroma_width,
                        int coded_chroma_height);
void pad_source_planes(int coded_width, int source_height, int source_width, int coded_height);

// Makes plane k (0 Y, 1 Cb, 2 Cr) the one being coded: source, picture planes, limits, work buffers.
void make_plane_current(int k);
// Source samples of colour plane k of the macroblock layer: luma (or, with separate colour planes, the
// plane being coded as luma) for 0, the chroma planes for 1 and 2 in joint 4:4:4 coding.
imgpel **plane_source(int k);
void use_frame_original();
void use_top_field_original();
void use_bottom_field_original();

} // namespace quelvo
