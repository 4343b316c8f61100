// Building the configuration: defaults, configuration files, command-line assignments, limit check
// and the parameter listing.
#pragma once

#include <cstddef>
#include <memory>

namespace quelvo {

// Builds the live configuration from the command line; every failure ends the process.
void Configure(int argc, char **argv);

// The whole text of a configuration file, NUL-terminated; null on failure with the reason in
// message_buf (the caller ends the run with code 300).
std::unique_ptr<char[]> GetConfigFileContent(const char *filename);

// Parses a text in place (terminators are written into it), assigns into the staging copy and then
// copies the staging copy onto the live copy. text[len] must be the terminator.
void config_parse_text(char *text, size_t len);

// Row of the first key equal to name without regard to case, or -1.
int config_key_index(const char *name);

// Writes the default of every integer and double key into the staging copy.
void config_apply_defaults();

// Checks every key of the staging copy against its limit; qp_extension is 6 * (BitDepthLuma - 8).
void config_check_limits(int qp_extension);

// Prints every key with its value as parsed (staging copy).
void config_print_parameters();

// Refuses (code 500) an output file of the run that is the source file, and two outputs that are one
// file, before any output is opened. Needs the source file open (p_in).
void check_output_files();

// Prints the usage text on stderr and ends the process with status -1.
[[noreturn]] void print_usage_and_exit();

} // namespace quelvo
