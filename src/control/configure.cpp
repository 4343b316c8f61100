/*
 * Builds the encoder configuration in a staging copy and publishes it to the live copy. Configure
 * writes the defaults, then parses the default file, then handles the -f files and -p strings in
 * command-line order, so a later assignment overrides an earlier one. Each text goes through
 * config_parse_text, which cuts it into tokens, looks each name up in config_key_table and stores
 * the value through the target pointer of that row. Defaults, limit checks and the listing walk
 * the same table up to its null name. Failures are formatted into message_buf and end the run
 * through exit_with_error.
 */
#include "control/configure.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "configfile.h"
#include "control/config_checks.h"
#include "control/errors.h"

namespace quelvo {

namespace {

const char kStarLine[] = "******************************************************\n";

// A zero-filled character buffer of n characters, or null when there is no memory.
std::unique_ptr<char[]> alloc_text(size_t n) {
  try {
    return std::make_unique<char[]>(n);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

// Formats one or two strings into the shared message_buf and ends the run with code 300. A format
// with a single %s can leave b out, since printf-style functions ignore surplus arguments.
[[noreturn]] void parse_error(const char *fmt, const char *a, const char *b = nullptr) {
  std::snprintf(message_buf, sizeof message_buf, fmt, a, b);
  exit_with_error(message_buf, 300);
}

// Splits text into tokens in place: blanks and tabs separate tokens outside double quotes, a newline
// ends a token and any open quotes, '#' comments out the rest of its line, a carriage return is kept
// inside a token and ignored elsewhere.
void tokenize(char *text, size_t len, std::vector<char *> &tokens) {
  // in_quotes makes blanks part of the token; in_token tells whether the next ordinary character
  // continues a token or starts one. The tokens are pointers into text, so text must outlive the
  // vector.
  bool in_token = false, in_quotes = false;
  auto start_token = [&](char *p) {
    // Tested before the push, so exactly kMaxConfigTokens tokens are accepted and the next one
    // ends the run.
    if (tokens.size() >= static_cast<size_t>(kMaxConfigTokens)) {
      std::snprintf(message_buf, sizeof message_buf,
                    " Parsing error in config file: more than %d tokens in one text.", kMaxConfigTokens);
      exit_with_error(message_buf, 300);
    }
    tokens.push_back(p);
    in_token = true;
  };
  for (size_t i = 0; i < len; ++i) {
    switch (text[i]) {
    case ' ':
    case '\t':
      if (!in_quotes) {
        // Overwriting the separator terminates the token before it, which is why no token has to
        // be copied. An '=' is not a separator: "A=1" stays one token, while "A = 1" gives three.
        text[i] = '\0';
        in_token = false;
      }
      break;
    case '\n':
      text[i] = '\0';
      in_token = in_quotes = false;
      break;
    case '\r':
      break;
    case '"':
      text[i] = '\0';
      if (!in_quotes) {
        // Ends a token it directly follows; the quoted token starts at the next character.
        in_quotes = true;
        // The token starts after the quote even if nothing follows. For "" the closing quote is
        // overwritten next, leaving an empty token, which is how an empty string value is given.
        // If the quote is the last character, the token points at text[len], hence the need for a
        // terminator there.
        start_token(text + i + 1);
      } else {
        in_quotes = in_token = false;
      }
      break;
    case '#':
      text[i] = '\0';
      // Stops in front of the newline so that the next pass handles it and resets both flags. This
      // applies inside quotes too: a '#' there also cuts off the rest of the line.
      while (i + 1 < len && text[i + 1] != '\n')
        ++i;
      in_token = false;
      break;
    default:
      if (!in_token)
        start_token(text + i);
      break;
    }
  }
}

void assign_int(const ConfigKeyEntry &row, const char *value) {
  // strtol sets errno on overflow but never clears it, so an old ERANGE would otherwise reject a
  // good value.
  errno = 0;
  char *end = nullptr;
  long v = std::strtol(value, &end, 10); // the decimal prefix, as "%d" reads it
  // No digits were consumed. Trailing characters are accepted: "28abc" yields 28, which also lets
  // a carriage return kept at the end of a value pass.
  if (end == value)
    parse_error(" Parsing error: Expected numerical value for Parameter of %s, found '%s'.", row.name, value);
  // Where long is wider than int, a value such as 3000000000 converts without ERANGE and only the
  // INT_MAX comparison stops it; where both have the same width, ERANGE does.
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
    parse_error(" Parsing error: Value out of range for Parameter of %s, found '%s'.", row.name, value);
  *static_cast<int *>(row.target) = static_cast<int>(v);
}

void assign_double(const ConfigKeyEntry &row, const char *value) {
  // Cleared for the same reason as in assign_int. ERANGE can also report underflow, and the
  // magnitude test below lets such tiny results through while rejecting overflow.
  errno = 0;
  char *end = nullptr;
  double v = std::strtod(value, &end);
  if (end == value)
    parse_error(" Parsing error: Expected numerical value for Parameter of %s, found '%s'.", row.name, value);
  // Overflow, infinities and NaN are no usable values (NaN would pass every limit).
  if (!std::isfinite(v) || (errno == ERANGE && std::fabs(v) > 1.0))
    parse_error(" Parsing error: Value out of range for Parameter of %s, found '%s'.", row.name, value);
  *static_cast<double *>(row.target) = v;
}

void assign_string(const ConfigKeyEntry &row, const char *value) {
  size_t n = std::strlen(value);
  // A value needs one byte for its terminator, so the longest accepted length is kConfigStringSize
  // - 1. Longer values end the run instead of being cut short.
  if (n >= static_cast<size_t>(kConfigStringSize)) {
    std::snprintf(message_buf, sizeof message_buf,
                  " Parsing error: Value of Parameter %s is longer than %d characters.", row.name,
                  kConfigStringSize - 1);
    exit_with_error(message_buf, 300);
  }
  char *field = static_cast<char *>(row.target);
  // Copies the terminator as well, so whatever a longer earlier value left behind it is not seen.
  // Since this is a copy, the parsed text may be freed afterwards.
  std::memcpy(field, value, n + 1);
}

// Reads and parses one configuration file, announcing it before (default file) or after reading.
// What a file name will be written to: the existing regular file, or a name not yet present in a
// directory. Files that are not regular (devices such as /dev/null, pipes) are not compared.
struct FileIdentity {
  // Device and inode belong to the file itself when it exists, otherwise to the directory that
  // would hold it. Read them together with new_name.
  dev_t dev = 0;
  ino_t ino = 0;
  std::string new_name; // empty for an existing file
};

// Fills id and returns true if the name can be compared; on false id is left untouched and must
// not be used. stat follows symbolic links, so a link and its target get the same identity.
bool identify_file(const char *name, FileIdentity &id) {
  struct stat st;
  if (::stat(name, &st) == 0) {
    if (!S_ISREG(st.st_mode))
      return false;
    id = {st.st_dev, st.st_ino, {}};
    return true;
  }
  const std::string path(name);
  const size_t slash = path.rfind('/');
  // Both "log.dat" and "./log.dat" give directory "." and name "log.dat", so different spellings
  // of a file not yet created still match. A slash at position 0 means the root directory, where
  // substr would give an empty path.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (::stat(dir.c_str(), &st) != 0)
    return false; // cannot be created: its own open reports that
  id = {st.st_dev, st.st_ino, slash == std::string::npos ? path : path.substr(slash + 1)};
  return true;
}

bool same_file(const FileIdentity &a, const FileIdentity &b) {
  return a.dev == b.dev && a.ino == b.ino && a.new_name == b.new_name;
}

// Used for the -f files; a file that cannot be read ends the run with the reason
// GetConfigFileContent left in message_buf.
void parse_file(const char *name) {
  std::unique_ptr<char[]> text = GetConfigFileContent(name);
  if (!text)
    exit_with_error(message_buf, 300);
  std::printf("Parsing Configfile %s", name);
  config_parse_text(text.get(), std::strlen(text.get()));
  std::printf("\n");
}

} // namespace

std::unique_ptr<char[]> GetConfigFileContent(const char *filename) {
  std::FILE *f = std::fopen(filename, "r");
  if (!f) {
    std::snprintf(message_buf, sizeof message_buf, "Cannot open configuration file %s.", filename);
    return nullptr;
  }
  // Closes the file on every return below, including the failure paths. It is set up only after
  // fopen succeeded, so fclose never gets a null pointer.
  struct Closer {
    std::FILE *f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  if (std::fseek(f, 0, SEEK_END) != 0) {
    std::snprintf(message_buf, sizeof message_buf, "Cannot fseek in configuration file %s.", filename);
    return nullptr;
  }
  long pos = std::ftell(f);
  // An error position (-1) taken as unsigned exceeds every limit.
  if (static_cast<unsigned long>(pos) > static_cast<unsigned long>(kMaxConfigFileSize)) {
    std::snprintf(message_buf, sizeof message_buf,
                  "Unreasonable Filesize %ld reported by ftell for configuration file %s.", pos, filename);
    return nullptr;
  }
  if (std::fseek(f, 0, SEEK_SET) != 0) {
    std::snprintf(message_buf, sizeof message_buf, "Cannot fseek in configuration file %s.", filename);
    return nullptr;
  }
  size_t size = static_cast<size_t>(pos);
  // One byte more than the file size leaves room for the terminator; an empty file therefore
  // yields an empty string, not null.
  std::unique_ptr<char[]> buf = alloc_text(size + 1);
  if (!buf)
    report_alloc_failure("GetConfigFileContent: buf");
  size_t got = std::fread(buf.get(), 1, size, f);
  if (std::ferror(f)) {
    std::snprintf(message_buf, sizeof message_buf, "Cannot read configuration file %s.", filename);
    return nullptr;
  }
  // Terminated at the count actually read, which can be smaller than the size from ftell, for
  // example if the file shrank in between.
  buf[got] = '\0';
  return buf;
}

int config_key_index(const char *name) {
  // Linear search, so if two rows had names differing only in case, the earlier one would win.
  for (int i = 0; config_key_table[i].name != nullptr; ++i)
    if (strcasecmp(config_key_table[i].name, name) == 0)
      return i;
  return -1;
}

void config_parse_text(char *text, size_t len) {
  std::vector<char *> tokens;
  tokens.reserve(256);
  tokenize(text, len, tokens);

  const size_t n = tokens.size();
  // Tokens are taken in groups of three: name, "=", value. Line ends are not kept by tokenize, so
  // a missing or extra token shifts all later groups until a check fails.
  for (size_t i = 0; i + 1 < n; i += 3) {
    int idx = config_key_index(tokens[i]);
    if (idx < 0) {
      std::printf("\n\tParsing error in config file: Parameter Name '%s' not recognized.", tokens[i]);
      // The loop still advances by three, so the "=" and value of an unknown name are skipped with
      // it and parsing goes on with the next group.
      continue;
    }
    if (std::strcmp(tokens[i + 1], "=") != 0)
      exit_with_error(" Parsing error in config file: '=' expected as the second token in each line.", 300);
    // The loop condition only guarantees the name and the "=", so the value has to be checked
    // before tokens[i + 2] is read.
    if (i + 2 >= n)
      parse_error(" Parsing error in config file: value expected after '=' for Parameter %s.", tokens[i]);
    const ConfigKeyEntry &row = config_key_table[idx];
    const char *value = tokens[i + 2];
    // The type of the row selects the conversion and must agree with what target points to,
    // because the assign functions cast it unchecked: 0 is int, 1 a character array of
    // kConfigStringSize, 2 double.
    switch (row.type) {
    case 0:
      assign_int(row, value);
      break;
    case 1:
      assign_string(row, value);
      break;
    case 2:
      assign_double(row, value);
      break;
    default:
      break;
    }
    std::printf(".");
  }
  // Reached only once the whole text has been accepted, as a bad value ends the process earlier.
  // The whole structure is copied after every text, overwriting anything changed in the live copy
  // alone.
  config_live = config_staging;
}

void config_apply_defaults() {
  // String rows are passed over, since default_value is a number; they keep what Configure's reset
  // of the staging copy gave them.
  for (const ConfigKeyEntry *row = config_key_table; row->name != nullptr; ++row) {
    if (row->type == 0)
      *static_cast<int *>(row->target) = static_cast<int>(row->default_value);
    else if (row->type == 2)
      *static_cast<double *>(row->target) = row->default_value;
  }
}

void config_check_limits(int qp_extension) {
  for (const ConfigKeyEntry *row = config_key_table; row->name != nullptr; ++row) {
    if (row->type == 0) {
      const int v = *static_cast<const int *>(row->target);
      const int lo = static_cast<int>(row->min_value), hi = static_cast<int>(row->max_value);
      // Kind 1 limits both ends, kind 2 only the lower end, and kind 3 both ends with a lowered
      // minimum. Other kinds are not checked.
      switch (row->limit_kind) {
      case 1:
        if (v < lo || v > hi) {
          std::snprintf(message_buf, sizeof message_buf,
                        "Error in input parameter %s. Check configuration file. Value should be in [%d, %d] "
                        "range.",
                        row->name, lo, hi);
          exit_with_error(message_buf, 400);
        }
        break;
      case 2:
        if (v < lo) {
          std::snprintf(message_buf, sizeof message_buf,
                        "Error in input parameter %s. Check configuration file. Value should not be smaller "
                        "than %d.",
                        row->name, lo);
          exit_with_error(message_buf, 400);
        }
        break;
      case 3: {
        // The lower end moves down with the luma bit depth while the upper end stays. With 10-bit
        // luma qp_extension is 6 * (10 - 8) = 12, so a table minimum of 0 allows values down to
        // -12.
        const int lower = static_cast<int>(row->min_value - qp_extension);
        if (v < lower || v > hi) {
          std::snprintf(message_buf, sizeof message_buf,
                        "Error in input parameter %s. Check configuration file. Value should be in [%d, %d] "
                        "range.",
                        row->name, lower, hi);
          exit_with_error(message_buf, 400);
        }
        break;
      }
      default:
        break;
      }
    } else if (row->type == 2) {
      const double v = *static_cast<const double *>(row->target);
      // Double rows know only kinds 1 and 2. NaN would pass these comparisons, so the check relies
      // on assign_double having refused it.
      if (row->limit_kind == 1 && (v < row->min_value || v > row->max_value)) {
        std::snprintf(
            message_buf, sizeof message_buf,
            "Error in input parameter %s. Check configuration file. Value should be in [%.2f, %.2f] "
            "range.",
            row->name, row->min_value, row->max_value);
        exit_with_error(message_buf, 400);
      }
      if (row->limit_kind == 2 && v < row->min_value) {
        std::snprintf(message_buf, sizeof message_buf,
                      "Error in input parameter %s. Check configuration file. Value should not be smaller "
                      "than %2.f.",
                      row->name, row->min_value);
        exit_with_error(message_buf, 400);
      }
    }
  }
}

void config_print_parameters() {
  std::printf("%s", kStarLine);
  std::printf("*               Encoder Parameters                   *\n");
  std::printf("%s", kStarLine);
  for (const ConfigKeyEntry *row = config_key_table; row->name != nullptr; ++row) {
    if (row->type == 0)
      std::printf("Parameter %s = %d\n", row->name, *static_cast<const int *>(row->target));
    else if (row->type == 1)
      std::printf("Parameter %s = %s\n", row->name, static_cast<const char *>(row->target));
    else if (row->type == 2)
      std::printf("Parameter %s = %.2f\n", row->name, *static_cast<const double *>(row->target));
  }
  std::printf("%s", kStarLine);
}

void print_usage_and_exit() {
  std::fprintf(
      stderr,
      "\n   quelvo [-h] [-d defenc.cfg] {[-f curenc1.cfg]...[-f curencN.cfg]} {[-p EncParam1=EncValue1]..[-p "
      "EncParamM=EncValueM]}\n\n"
      "## Parameters\n\n"
      "## Options\n"
      "   -h :  prints function usage\n"
      "   -d :  use <defenc.cfg> as default file for parameter initializations.\n"
      "         If not used then file defaults to encoder.cfg in local directory.\n"
      "   -f :  read <curencM.cfg> for reseting selected encoder parameters.\n"
      "         Multiple files could be used that set different parameters\n"
      "   -p :  Set parameter <EncParamM> to <EncValueM>.\n"
      "         See default encoder.cfg file for description of all parameters.\n\n"
      "## Supported video file formats\n"
      "   RAW:  .yuv -> YUV 4:2:0\n\n"
      "## Examples of usage:\n"
      "   quelvo\n"
      "   quelvo  -h\n"
      "   quelvo  -d default.cfg\n"
      "   quelvo  -f curenc1.cfg\n"
      "   quelvo  -f curenc1.cfg -p InputFile=\"e:\\\\data\\\\container_qcif_30.yuv\" -p SourceWidth=176 -p "
      "SourceHeight=144\n"
      "   quelvo  -f curenc1.cfg -p FramesToBeEncoded=30 -p QPISlice=28 -p QPPSlice=28 -p QPBSlice=30\n");
  std::fflush(nullptr);
  std::exit(-1);
}

void check_output_files() {
  struct Output {
    const char *what;
    const char *name;
    bool written;
  };
  const ConfigParams &c = *input;
  // Each entry pairs a name with whether this run writes it. Optional files count only when named
  // or enabled, while the fixed names have to be listed so that, say, an OutputFile called log.dat
  // is caught.
  const Output outputs[] = {
      {"OutputFile", c.OutputFile, c.OutputFile[0] != '\0'},
      {"ReconFile", c.ReconFile, c.ReconFile[0] != '\0'},
      {"LeakyBucketParamFile", c.LeakyBucketParamFile, c.LeakyBucketParamFile[0] != '\0'},
      {"SP_output_name", c.SP_output_name, c.SP_output != 0 && c.SP_output_name[0] != '\0'},
      {"The statistics file", "stats.dat", true},
      {"The statistics file", "log.dat", true},
      {"The statistics file", "data.txt", true},
      {"The statistics file", "stat_frame.dat", c.ReportFrameStats != 0},
      {"The edge rate file", "edge_output_tamsel.txt", true},
      {"The rate file", "rate_output_edges.txt", true},
      {"The rate file", "rate_output_block.txt", true},
  };
  constexpr size_t kOutputs = sizeof outputs / sizeof outputs[0];
  FileIdentity ids[kOutputs];
  bool known[kOutputs];
  struct stat in_st;
  // Compares through the open descriptor rather than the name, so it is the file really being
  // read. If p_in is -1 or not a regular file, only the comparison among outputs remains.
  const bool input_known = ::fstat(p_in, &in_st) == 0 && S_ISREG(in_st.st_mode);
  for (size_t i = 0; i < kOutputs; ++i) {
    // ids[i] is meaningful only where known[i] is true; both loops test known before they look at
    // an identity.
    known[i] = outputs[i].written && identify_file(outputs[i].name, ids[i]);
    if (!known[i])
      continue;
    // new_name must be empty here, because for a file yet to be created dev and ino describe its
    // directory. An output that does not exist yet cannot be the source.
    if (input_known && ids[i].new_name.empty() && ids[i].dev == in_st.st_dev && ids[i].ino == in_st.st_ino) {
      std::snprintf(message_buf, sizeof message_buf, "%s %s is the same file as InputFile %s.",
                    outputs[i].what, outputs[i].name, c.InputFile);
      exit_with_error(message_buf, 500);
    }
    // Looking only at earlier entries compares each pair once and never an entry with itself.
    for (size_t j = 0; j < i; ++j)
      if (known[j] && same_file(ids[i], ids[j])) {
        std::snprintf(message_buf, sizeof message_buf, "%s %s is the same file as %s %s.", outputs[i].what,
                      outputs[i].name, outputs[j].what, outputs[j].name);
        exit_with_error(message_buf, 500);
      }
  }
}

void Configure(int argc, char **argv) {
  // Clears the staging copy first, because config_apply_defaults writes only the integer and
  // double rows.
  config_staging = ConfigParams{};
  std::printf("Setting Default Parameters...\n");
  config_apply_defaults();

  const char *default_file = "encoder.cfg";
  int opt = 1;
  // With a single argument only -h is handled here; anything else is left to the loop below.
  // Options are matched on their first two characters, so "-help" works as well.
  if (argc == 2) {
    if (std::strncmp(argv[1], "-h", 2) == 0)
      print_usage_and_exit();
  } else if (argc >= 3) {
    // -d is recognised only as the first argument, because the default file must be read before
    // any override. In a later position it reaches the error branch of the loop.
    if (std::strncmp(argv[1], "-d", 2) == 0) {
      default_file = argv[2];
      opt = 3;
    }
    if (std::strncmp(argv[1], "-h", 2) == 0)
      print_usage_and_exit();
  }

  std::printf("Parsing Configfile %s", default_file);
  {
    std::unique_ptr<char[]> text = GetConfigFileContent(default_file);
    if (!text)
      exit_with_error(message_buf, 300);
    config_parse_text(text.get(), std::strlen(text.get()));
    std::printf("\n");
  }

  while (opt < argc) {
    const char *arg = argv[opt];
    if (std::strncmp(arg, "-h", 2) == 0) {
      print_usage_and_exit();
    } else if (std::strncmp(arg, "-f", 2) == 0) {
      if (opt + 1 >= argc) {
        std::snprintf(message_buf, sizeof message_buf,
                      "Error in command line, ac %d, '%s' is not followed by a configuration file name.", opt,
                      arg);
        exit_with_error(message_buf, 300);
      }
      parse_file(argv[opt + 1]);
      opt += 2;
    } else if (std::strncmp(arg, "-p", 2) == 0) {
      // Every '=' becomes " = ", so each one needs two characters more.
      int end = opt + 1;
      size_t size = 1;
      // Takes arguments up to the next one starting with '-'. A negative value must therefore
      // share an argument with its key: QPISlice=-5 is taken whole, but a separate -5 would end
      // the group.
      for (; end < argc && argv[end][0] != '-'; ++end) {
        size_t len = std::strlen(argv[end]);
        size_t eq = 0;
        for (const char *c = argv[end]; *c; ++c)
          eq += (*c == '=');
        // An argument of len characters grows to at most 3 * len, when it consists only of '='.
        // Checking against a third of the remaining range keeps the addition below from wrapping.
        if (len > (SIZE_MAX - size) / 3)
          report_alloc_failure("Configure: content");
        // QPISlice=28 has 11 characters and one '=', so it adds 13; with the initial 1 for the
        // terminator the buffer is 14 bytes.
        size += len + 2 * eq;
      }
      std::unique_ptr<char[]> content = alloc_text(size);
      if (!content)
        report_alloc_failure("Configure: content");
      char *w = content.get();
      // The blanks put around '=' give tokenize its three tokens. Nothing is inserted between
      // arguments, so "A", "=" and "1" passed separately also become "A = 1".
      for (int j = opt + 1; j < end; ++j) {
        for (const char *c = argv[j]; *c; ++c) {
          if (*c == '=') {
            *w++ = ' ';
            *w++ = '=';
            *w++ = ' ';
          } else {
            *w++ = *c;
          }
        }
      }
      *w = '\0';
      std::printf("Parsing command line string '%s'", content.get());
      config_parse_text(content.get(), static_cast<size_t>(w - content.get()));
      content.reset();
      std::printf("\n");
      opt = end;
    } else {
      std::snprintf(message_buf, sizeof message_buf,
                    "Error in command line, ac %d, around string '%s', missing -f or -p parameters?", opt,
                    arg);
      exit_with_error(message_buf, 300);
    }
  }
  std::printf("\n");

  // Runs after the last assignment, so combinations are judged on the final values and not on
  // intermediate ones that a later -f or -p replaces.
  config_check_and_derive();

  if (input->DisplayEncParams)
    config_print_parameters();
}

} // namespace quelvo
