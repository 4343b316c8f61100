// Program entry and main loop.
#pragma once

namespace quelvo {

// Runs the whole encoder for one command line; returns the process status of a normal end.
int encoder_main(int argc, char **argv);

// Bits of every coded picture in coding order (borrowed declaration for the leaky bucket).
extern int *frame_bits_array;
extern long frame_bits_count;

} // namespace quelvo
