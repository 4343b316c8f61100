// Annex B and RTP stream output.
#pragma once

namespace quelvo {

// Opens the bitstream and writes the stream header; returns the bits written.
int open_output_and_write_headers();
// Writes the parameter sets again; returns the bits written.
int resend_headers();
void finish_output_stream();

} // namespace quelvo
