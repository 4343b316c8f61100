// Program entry and main loop: start-up order, per-anchor bookkeeping and end of the run.
#pragma once

#include <cstdint>
#include <cstdio>

namespace quelvo {

// Runs the whole encoder for one command line; returns the process status of a normal end.
int encoder_main(int argc, char **argv);

// Called by the source reader when the source ends before FramesToBeEncoded anchors are coded:
// finishes the stream and the reports and ends the process with status -1.
[[noreturn]] void exit_on_input_end();

// Start-up steps.
void setup_poc_type_parameters();
void reset_sequence_counters();
void scale_frames_for_subsequence();

// Per-anchor steps, in the order the loop runs them.
void choose_anchor_slice_type();      // writes img->slice_type
void assign_anchor_poc_and_ref_idc(); // picture order counts and nal_reference_idc
void advance_frame_num();             // frame_num step and the IDR reset
void shorten_last_gop();              // the last-GOP rule (NumberBFrames and the POC shift)
void set_enh_layer_flag();
void check_redundant_setup();
void mark_redundant_key_picture();

// The IDR hit of an anchor for IDRPeriod > 0 and AdaptiveIDRPeriod 0 or 1.
bool anchor_idr_period_hit();

extern int gop_start_number; // anchor_count at the start of the current IDR period
extern int initial_b_frames; // NumberBFrames at the start
extern int read_frame_no;    // input frame index of the anchor
extern int pictures_by_type[5];
extern int64_t total_time_ms;
extern int *frame_bits_array; // one entry per coded picture
extern int frame_bits_array_size;
extern long frame_bits_count; // entries of frame_bits_array filled so far
extern int redundant_key_flag;
extern int redundant_copy_flag;
extern int redundant_gop_position;
extern int redundant_key_distance;
extern FILE *trace_file;

} // namespace quelvo
