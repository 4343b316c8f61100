// Program entry and main loop.
#pragma once

namespace quelvo {

// Runs the whole encoder for one command line; returns the process status of a normal end.
int encoder_main(int argc, char **argv);

} // namespace quelvo
