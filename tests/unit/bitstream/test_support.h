// Shared set-up of the bitstream tests: a configuration with the key defaults and a clean coding state.
#pragma once

#include <string>
#include <vector>

#include "configfile.h"
#include "global.h"

namespace quelvo::test {

// Fills the live configuration with every key's default and clears the coding state and statistics.
void reset_bitstream_state();
// Derives the padding the consistency checks would derive for the configured size.
void derive_padding();
std::string scratch_dir(const std::string &name);
std::vector<uint8_t> read_bytes(const std::string &path);

} // namespace quelvo::test
