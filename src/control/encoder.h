// Program entry and main loop.
#pragma once

#include <cstdint>

namespace quelvo {

// Runs the whole encoder for one command line; returns the process status of a normal end.
int encoder_main(int argc, char **argv);

// Bits of every coded picture in coding order (borrowed declaration for the leaky bucket).
extern int *frame_bits_array;
extern long frame_bits_count;

// Borrowed declarations for the picture road (defined by the main loop).
extern int gop_start_number; // anchor_count at the start of the current IDR GOP
extern int read_frame_no;    // input frame index of the anchor
extern int pictures_by_type[5];
extern int64_t total_time_ms;
extern int redundant_key_flag; // the current picture is a key picture of redundant coding
[[noreturn]] void exit_on_input_end();
extern int redundant_copy_flag;    // the redundant copy of a key picture is being coded
extern int redundant_key_distance; // distance of the copy from its key picture

} // namespace quelvo
