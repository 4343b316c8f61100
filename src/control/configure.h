// Building the configuration from the command line and the configuration files.
#pragma once

namespace quelvo {

// Builds the live configuration; returns when it is complete and checked.
void Configure(int argc, char **argv);

} // namespace quelvo
