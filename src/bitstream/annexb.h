// Annex B byte-stream output, the NAL output slot and the writing of the stream headers.
#pragma once

namespace quelvo {

struct NalUnitRecord;

using NaluOutputFn = int (*)(NalUnitRecord *unit);
extern NaluOutputFn nalu_output_fn; // every NAL unit of the run goes through it

void annexb_open_stream(const char *name);
void annexb_close_stream();
int annexb_emit_nalu(NalUnitRecord *unit);

// Opens OutputFile by OutFileMode, installs the output routine and writes SPS, PPS(s) and the user-data SEI.
int open_output_and_write_headers();
// Writes the same headers again into the open stream.
int resend_headers();
// Writes the picture parameter set of slot id; returns bits plus the bits written.
int emit_pps_nalu(int bits, int id);
void finish_output_stream();

} // namespace quelvo
