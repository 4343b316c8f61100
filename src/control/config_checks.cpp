/*
 * Validates the live configuration and derives from it the values that the rest of the run uses.
 * config_check_and_derive drives the work: it fixes source size, input file and picture count
 * first, then the lengths of frame_num and of the POC lsb, then the cropping pads, and ends with
 * the tool, profile and level rules. A bad setting ends the run through refuse, while a harmless
 * conflict is repaired in the configuration with a warning, so later checks see the repaired
 * value. The steps share input and the crop pads in img, and whatever counts macroblocks needs
 * set_cropping to have run.
 */
#include "control/config_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "configfile.h"
#include "control/configure.h"
#include "control/errors.h"
#include "global.h"

namespace quelvo {

// These four are set by config_check_and_derive. Each Max value is a power of two, 1 << (minus4
// value + 4), so it lies between 16 and 65536 when the minus4 value is in [0, 12].
int log2_max_frame_num_minus4 = 0;
int MaxFrameNum = 0;
int log2_max_pic_order_cnt_lsb_minus4 = 0;
int MaxPicOrderCntLsb = 0;
// A negative descriptor means not open. The open functions test for that before closing an earlier
// file, so 0 counts as a valid descriptor.
int p_in = -1;
int recon_fd = -1;

namespace {

// Storage of the slice-group arrays that the live configuration points into; kept for the run.
std::vector<unsigned> sg_run_length_minus1;
// Corner k of both arrays belongs to slice group k. They hold one entry fewer than there are
// groups, because the last group has no rectangle in the file.
std::vector<unsigned> sg_top_left;
std::vector<unsigned> sg_bottom_right;
std::vector<uint8_t> sg_slice_group_id;

// Formats into the shared message_buf and leaves through the error exit, so the checks need no
// else branch after a refusal. The format attribute lets the compiler check the arguments against
// the format string at each call.
[[noreturn]] __attribute__((format(printf, 2, 3))) void refuse(int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(message_buf, sizeof message_buf, fmt, ap);
  va_end(ap);
  exit_with_error(message_buf, code);
}

bool interlaced() { return input->PicInterlace != 0 || input->MbInterlace != 0; }

// Pads that bring the source to whole macroblocks (macroblock pairs in height when interlaced).
int64_t pad_to(int64_t size, int multiple) { return size % multiple ? multiple - size % multiple : 0; }

// Coded frame size in macroblocks, from the cropping pads of the picture-coding record.
int64_t coded_frame_mbs() {
  // A macroblock covers 16x16 = 256 luma samples, and the pads make the division exact. For
  // 1920x1080 the bottom pad is 8, giving 1920 * 1088 / 256 = 8160. The result is right only after
  // set_cropping has stored the pads.
  return (static_cast<int64_t>(input->SourceHeight) + img->crop_pad_bottom) *
         (static_cast<int64_t>(input->SourceWidth) + img->crop_pad_right) / 256;
}

// Number of binary digits of n, minus 4, limited to [0, 12].
int log2_size_minus4(int64_t n) {
  // For n = 299 the loop counts 9 digits and the result is 5, so a field of 5 + 4 = 9 bits holds
  // every value up to n. Zero or negative n skips the loop and gives 0, the shortest field of 4
  // bits.
  int b = 0;
  for (; n > 0; n >>= 1)
    ++b;
  return iclip3(0, 12, b - 4);
}

// Profile 44 belongs to this group although its number is below 100, so it needs a test of its own
// wherever profiles are compared by number.
bool is_frext_profile(int p) { return p >= 100 || p == 44; }

// Lines of the slice-group file: one decimal integer at the start of each line.
class SliceGroupFileReader {
public:
  // The reader takes over the open file: its destructor closes the file and frees the line buffer.
  explicit SliceGroupFileReader(std::FILE *f) : f_(f) {}
  ~SliceGroupFileReader() {
    std::free(line_);
    std::fclose(f_);
  }
  // A copy would close the same file and free the same buffer twice, so copying is ruled out.
  SliceGroupFileReader(const SliceGroupFileReader &) = delete;
  SliceGroupFileReader &operator=(const SliceGroupFileReader &) = delete;

  // The value of the next line; ends the run naming the line when it holds no integer.
  long next() {
    // The number goes up before the read, so a file that ends too early is reported with the
    // number of the line that was expected.
    ++line_no_;
    // getline allocates line_ on the first call and enlarges it as needed, so the one buffer
    // serves all lines whatever their length.
    if (getline(&line_, &cap_, f_) < 0)
      bad_line();
    const char *p = line_;
    while (*p == ' ' || *p == '\t')
      ++p;
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would make
    // a good line look bad.
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(p, &end, 10);
    // end == p means that no digit was found, as on a blank line. Text after the integer is not
    // looked at, so a line may carry a remark behind its value.
    if (end == p || errno == ERANGE)
      bad_line();
    return v;
  }
  int line() const { return line_no_; }

private:
  [[noreturn]] void bad_line() {
    refuse(500, "Error while reading slice group config file (line %d)", line_no_);
  }
  std::FILE *f_;
  char *line_ = nullptr;
  size_t cap_ = 0;
  int line_no_ = 0;
};

// Gives the vector n zeroed elements and returns its storage for the configuration to point into.
// The pointer holds until the next call for the same vector, whose assign may move the storage.
template <typename T> T *alloc_array(std::vector<T> &v, size_t n, const char *what) {
  try {
    v.assign(n, T{});
  } catch (const std::bad_alloc &) {
    report_alloc_failure(what);
  }
  return v.data();
}

void fill_block_sizes() {
  // Width and height of each block type in 4x4 units. Type 0 has the same size as type 1, 4x4
  // units or 16x16 samples.
  static const int sizes[8][2] = {{4, 4}, {4, 4}, {4, 2}, {2, 4}, {2, 2}, {2, 1}, {1, 2}, {1, 1}};
  for (int t = 0; t < 8; ++t)
    for (int k = 0; k < 2; ++k) {
      input->block_size_4x4[t][k] = sizes[t][k];
      input->block_size_pels[t][k] = 4 * sizes[t][k];
    }
  // The inverse of the size table, indexed by width - 1 and height - 1 in 4x4 units: a block 2
  // wide and 4 high is found at [1][3] and gives type 3. Sizes that no type has stay 0, and the
  // full 16x16 size gives type 1, not 0.
  std::memset(input->block_type_by_size, 0, sizeof input->block_type_by_size);
  input->block_type_by_size[0][0] = 7;
  input->block_type_by_size[0][1] = 6;
  input->block_type_by_size[1][0] = 5;
  input->block_type_by_size[1][1] = 4;
  input->block_type_by_size[1][3] = 3;
  input->block_type_by_size[3][1] = 2;
  input->block_type_by_size[3][3] = 1;
}

// Refuses a source size whose coded frame cannot be addressed: every later size computation stays
// within 32 bits once the frame holds at most INT_MAX luma samples.
void check_picture_size() {
  // The pads are worked out here afresh because set_cropping has not run yet. pad_to returns 64
  // bits, which makes the sums and the product below 64-bit too, so the comparison itself cannot
  // overflow.
  const int64_t w = input->SourceWidth + pad_to(input->SourceWidth, 16);
  const int64_t h = input->SourceHeight + pad_to(input->SourceHeight, interlaced() ? 32 : 16);
  if (w * h > INT_MAX)
    refuse(500, "Source size %dx%d is too large: the coded frame would exceed %d luma samples.",
           input->SourceWidth, input->SourceHeight, INT_MAX);
}

void open_input_file() {
  // A repeated call closes the descriptor of the previous input, which would otherwise leak.
  if (p_in >= 0)
    ::close(p_in);
  p_in = ::open(input->InputFile, O_RDONLY);
  if (p_in < 0)
    refuse(500, "Input file %s does not exist", input->InputFile);
  // Opening a directory read-only succeeds on POSIX systems, so the type has to be tested
  // separately. When fstat itself fails the file is accepted here.
  struct stat st;
  if (::fstat(p_in, &st) == 0 && S_ISDIR(st.st_mode))
    refuse(500, "Input file %s is a directory, not a source video file", input->InputFile);
}

void open_recon_file() {
  if (recon_fd >= 0)
    ::close(recon_fd);
  recon_fd = -1;
  // Creates the file with read and write permission for the owner and empties one that already
  // exists. The caller must therefore have compared the output names with the source before this
  // point.
  recon_fd = ::open(input->ReconFile, O_WRONLY | O_CREAT | O_TRUNC, S_IRUSR | S_IWUSR);
  if (recon_fd < 0)
    refuse(500, "Error open file %s", input->ReconFile);
}

// Stores the pads that coded_frame_mbs and pic_size_in_map_units read. A 1280x720 source needs no
// padding when progressive, but interlaced coding needs whole macroblock pairs: 720 % 32 is 16, so
// 16 lines are added and 736 are coded.
void set_cropping() {
  img->crop_pad_right = static_cast<int>(pad_to(input->SourceWidth, 16));
  if (!interlaced()) {
    img->crop_pad_bottom = static_cast<int>(pad_to(input->SourceHeight, 16));
  } else {
    // The two fields of a frame take alternate lines, so an odd height would give them different
    // heights.
    if (input->SourceHeight & 1)
      refuse(500, "even number of lines required for interlaced coding");
    img->crop_pad_bottom = static_cast<int>(pad_to(input->SourceHeight, 32));
  }
  if (img->crop_pad_right != 0 || img->crop_pad_bottom != 0)
    std::fprintf(stderr, "Warning: Automatic cropping activated: Coded frame Size: %dx%d\n",
                 input->SourceWidth + img->crop_pad_right, input->SourceHeight + img->crop_pad_bottom);
}

// Refuses settings that are legal alone but not together. It changes nothing in the configuration,
// so the order of its tests only decides which message appears when several apply.
void check_tool_combinations() {
  const ConfigParams &c = *input;
  if (c.RDOptimization == 0 && c.MbInterlace != 0)
    refuse(500, "MB AFF is not compatible with non-rd-optimized coding.");
  if (c.RDOptimization == 2 && is_frext_profile(c.ProfileIDC))
    refuse(500, "Fast Mode Decision methods not supported in FREX Profiles");
  // Only the exact triple 2, 0, 0 is refused, and only for search modes 1 and 2. Raising either of
  // the other two distortion settings lets it pass.
  if (c.MEDistortionQPel == 2 && c.MEDistortionHPel == 0 && c.MEDistortionFPel == 0 &&
      (c.SearchMode == 1 || c.SearchMode == 2))
    refuse(500,
           "MEDistortionQPel=2, MEDistortionHPel=0, MEDistortionFPel=0 is not allowed when SearchMode is "
           "set to 1 or 2.");
  if (c.NumberFramesInEnhancementLayerSubSequence > c.NumberReferenceFrames)
    refuse(500, "NumFramesInELSubSeq (%d) is out of range [0,%d).",
           c.NumberFramesInEnhancementLayerSubSequence, c.NumberReferenceFrames);
  if (c.NumberFramesInEnhancementLayerSubSequence >= 1 && c.OutFileMode == 0)
    refuse(500, "Enhanced GOP is not supported in bitstream mode and RTP mode yet.");
  if (interlaced() && c.SparePictureOption == 1)
    refuse(500, "AFF is not compatible with spare picture.");
  if (c.OutFileMode != 1 && c.SparePictureOption == 1)
    refuse(500, "Only RTP output mode is compatible with spare picture features.");
  if ((c.WeightedPrediction > 0 || c.WeightedBiprediction > 0) && c.MbInterlace != 0)
    refuse(500, "Weighted prediction coding is not supported for MB AFF currently.");
  if (c.NumberFramesInEnhancementLayerSubSequence >= 1 && c.WeightedPrediction >= 1)
    refuse(500, "Enhanced GOP is not supported in weighted prediction coding mode yet.");
  // The error-robust decision averages its distortion over the simulated decoders.
  if (c.RDOptimization == 3 && c.NumberOfDecoders < 1)
    refuse(500, "RDOptimization=3 (error-robust decision) requires NumberOfDecoders >= 1.");
  // Its decoders simulate one luma plane of frame pictures coded once per picture.
  if (c.RDOptimization == 3 && (c.PicInterlace != 0 || c.MbInterlace != 0 || c.SeparateColourPlane != 0))
    refuse(500,
           "RDOptimization=3 (error-robust decision) cannot be combined with PicInterlace (%d), "
           "MbInterlace (%d) or SeparateColourPlane (%d) other than 0.",
           c.PicInterlace, c.MbInterlace, c.SeparateColourPlane);
}

// Called only when rate control is enabled, and after set_cropping, since the unit tests below
// divide the padded frame size.
void check_rate_control() {
  ConfigParams &c = *input;
  const int64_t frame_mbs = coded_frame_mbs();
  // The frame must split into whole basic units. With 396 macroblocks, a BasicUnit of 11 gives 36
  // units, while 10 would leave 6 macroblocks over and is refused.
  if (frame_mbs % c.BasicUnit != 0)
    refuse(500, "Frame size in macroblocks must be a multiple of BasicUnit.");
  // BasicUnit keeps its meaning of macroblocks per basic unit: the rate control reads it so. MBAFF
  // pictures count their units in macroblock pairs, so the frame must hold whole double units.
  if (c.MbInterlace != 0 && c.BasicUnit < frame_mbs &&
      frame_mbs % (2 * static_cast<int64_t>(c.BasicUnit)) != 0)
    refuse(500,
           "With MbInterlace, the frame size in macroblocks (%d) must be a multiple of twice BasicUnit (%d).",
           static_cast<int>(frame_mbs), c.BasicUnit);
  // Update mode 1 goes with sequences of one picture kind. This test keeps it away from B frames
  // and skipped frames, and the tests below demand it for all-intra and all-B coding.
  if (c.RCUpdateMode == 1 && (c.NumberBFrames != 0 || c.FrameSkip != 0))
    refuse(500, "Use RCUpdateMode = 1 only for all intra or all B-slice coding.");
  if (c.BReferencePictures == 2 && c.IntraPeriod == 0 && c.RCUpdateMode != 1)
    refuse(500, "Use RCUpdateMode = 1 for all B-slice coding.");
  if (c.HierarchicalCoding != 0 && c.RCUpdateMode != 2 && c.RCUpdateMode != 3)
    refuse(500, "Use RCUpdateMode = 2 or 3 for hierarchical B-picture coding.");
  if (c.RCUpdateMode != 1 && c.IntraPeriod == 1)
    refuse(500, "Use RCUpdateMode = 1 for all intra coding.");
  // The dyadic targets of the hierarchical update rule need a GOP of 2^k pictures, at most five levels.
  if (c.RCUpdateMode == 3 && c.HierarchicalCoding == 2 && c.NumberBFrames > 0) {
    // A power of two shares no bit with its predecessor: 7 B frames give 8 & 7 = 0 and pass, 6
    // give 7 & 6 = 6 and are refused. The limit of 32 is 2^5, the five levels.
    const int gop = c.NumberBFrames + 1;
    if ((gop & (gop - 1)) != 0 || gop > 32)
      refuse(
          500,
          "Use NumberBFrames + 1 equal to 2, 4, 8, 16 or 32 with RCUpdateMode = 3 and HierarchicalCoding = 2 "
          "(NumberBFrames = %d).",
          c.NumberBFrames);
  }
}

// Refusals come first, then two repairs that write to the configuration. check_profile runs later
// and sees the repaired values.
void check_frext_tools() {
  ConfigParams &c = *input;
  if (c.Transform8x8Mode != 0 && c.SPPicturePeriodicity != 0)
    refuse(500, "\nThe new 8x8 mode is not implemented for sp-frames.");
  if (c.Transform8x8Mode != 0 && !is_frext_profile(c.ProfileIDC))
    refuse(500, "\nTransform8x8Mode may be used only with ProfileIDC %d to %d.", 100, 244);
  if (c.ScalingMatrixPresentFlag != 0 && !is_frext_profile(c.ProfileIDC))
    refuse(500, "\nScalingMatrixPresentFlag may be used only with ProfileIDC %d to %d.", 100, 244);
  if (c.YUVFormat == 2 && c.ProfileIDC < 122 && c.ProfileIDC != 44)
    refuse(500, "\nFRExt Profile(YUV Format) Error!\nYUV422 can be used only with ProfileIDC %d or %d\n", 122,
           244);
  if (c.YUVFormat == 3 && c.ProfileIDC < 244 && c.ProfileIDC != 44)
    refuse(500, "\nFRExt Profile(YUV Format) Error!\nYUV444 can be used only with ProfileIDC %d.\n", 244);
  // The bi-predictive search reads (2 BiPredMESearchRange + 1)^2 entries of the spiral built for
  // SearchRange: refused wherever B slices can occur, also through an explicit GOP description.
  const bool explicit_b = c.HierarchicalCoding == 3 && (std::strchr(c.ExplicitHierarchyFormat, 'B') != nullptr ||
                                                         std::strchr(c.ExplicitHierarchyFormat, 'b') != nullptr);
  // Equal ranges pass. A BiPredMESearchRange of 16 reads 33 * 33 = 1089 entries, far more than the
  // 17 * 17 = 289 positions that a SearchRange of 8 covers.
  if ((c.NumberBFrames != 0 || explicit_b) && c.BiPredMotionEstimation != 0 &&
      c.SearchRange < c.BiPredMESearchRange)
    refuse(500, "\nBiPredMESearchRange must be smaller or equal SearchRange.");
  if (c.ChromaMEEnable != 0 && c.ChromaMCBuffer == 0)
    refuse(500, "\nChromaMCBuffer must be set to 1 if ChromaMEEnable is set.");

  // The refusal above comes first, so a 4:0:0 configuration with ChromaMEEnable set and
  // ChromaMCBuffer clear ends the run instead of having the flag switched off here.
  if (c.ChromaMEEnable != 0 && c.YUVFormat == 0) {
    std::fprintf(stderr, "Warning: ChromaMEEnable cannot be used with YUV400 color format, disabling "
                         "ChromaMEEnable.\n");
    c.ChromaMEEnable = 0;
  }
  // Separately coded colour planes are left alone. Only 4:4:4 pictures whose components are coded
  // together get the buffer switched on.
  if (c.ChromaMCBuffer == 0 && c.YUVFormat == 3 && c.SeparateColourPlane == 0) {
    std::fprintf(stderr, "Warning: Enabling ChromaMCBuffer for YUV444 combined color coding.\n");
    c.ChromaMCBuffer = 1;
  }
}

void check_redundant_pictures() {
  const ConfigParams &c = *input;
  if (!c.UseRedundantPicture)
    return;
  if (interlaced())
    refuse(500, "Redundant pictures cannot be used with interlaced tools.");
  if (c.RDPictureDecision)
    refuse(500, "Redundant pictures cannot be used with RDPictureDecision.");
  if (c.NumberBFrames)
    refuse(500, "Redundant pictures cannot be used with B frames.");
  // Both limits build on each other: a NumRedundantHierarchy of 2 needs a PrimaryGOPLength of at
  // least 4, and then at least that many reference frames.
  if (c.PrimaryGOPLength < (1 << c.NumRedundantHierarchy))
    refuse(500, "PrimaryGOPLength must be equal or greater than 2^NumRedundantHierarchy.");
  if (c.NumberReferenceFrames < c.PrimaryGOPLength)
    refuse(500, "NumberReferenceFrames must be greater than or equal to PrimaryGOPLength.");
}

} // namespace

// Largest frame size in macroblocks that a level permits. A 1920x1088 frame has 8160 macroblocks,
// so it fits level 40 with its 8192 but not level 32 with 5120. An unlisted level ends the run, so
// callers need not test the result.
int getMaxFs(int level_idc) {
  switch (level_idc) {
  case 9:
  case 10:
    return 99;
  case 11:
  case 12:
  case 13:
  case 20:
    return 396;
  case 21:
    return 792;
  case 22:
  case 30:
    return 1620;
  case 31:
    return 3600;
  case 32:
    return 5120;
  case 40:
  case 41:
    return 8192;
  case 42:
    return 8704;
  case 50:
    return 22080;
  case 51:
    return 36864;
  default:
    exit_with_error("getMaxFs: Unknown LevelIdc", 500);
  }
}

// Derives the picture count from the length of the source. It needs p_in open and the chroma frame
// sizes already set, because both enter the size of one picture.
void frames_from_input_size() {
  ConfigParams &c = *input;
  // Seeking to the end yields the length, and the second seek puts the descriptor back at the
  // start for later reads. An input that cannot seek, such as a pipe, is refused here, so it needs
  // an explicit picture count.
  const off_t size = ::lseek(p_in, 0, SEEK_END);
  if (size < 0 || ::lseek(p_in, 0, SEEK_SET) != 0)
    refuse(500, "Cannot determine the size of input file %s", c.InputFile);
  // One luma plane and two chroma planes. 352x288 in 4:2:0 gives 101376 + 2 * 176 * 144 = 152064
  // samples; in 4:0:0 the chroma sizes are 0 and the second term vanishes.
  const int64_t samples = static_cast<int64_t>(c.SourceWidth) * c.SourceHeight +
                          2 * static_cast<int64_t>(c.chroma_frame_width) * c.chroma_frame_height;
  // One depth above 8 bits makes the samples of all planes two bytes wide. Without chroma its
  // depth setting must not count, or an 8-bit grey source would be measured at twice its picture
  // size.
  const int depth = c.YUVFormat == 0 ? c.BitDepthLuma : imax(c.BitDepthLuma, c.BitDepthChroma);
  const int64_t picture_bytes = samples * (depth > 8 ? 2 : 1);
  // The header is taken off first, and the division drops an incomplete picture at the end of the
  // file.
  const int64_t frames = (static_cast<int64_t>(size) - c.InputHeaderLength) / picture_bytes;
  // Pictures from StartFrame on, every (FrameSkip + 1)-th; none when StartFrame is at or past the end.
  const int64_t available = frames - c.StartFrame;
  // With 300 pictures available and FrameSkip 2, every third is coded: 299 / 3 + 1 = 100. Taking 1
  // off before and adding it after counts the first picture even when fewer than a full step
  // follow it.
  const int64_t count = available > 0 ? (available - 1) / (static_cast<int64_t>(c.FrameSkip) + 1) + 1 : 0;
  if (count > INT_MAX)
    refuse(500, "Input file %s holds too many pictures to be counted.", c.InputFile);
  c.FramesToBeEncoded = static_cast<int>(count);
}

namespace {
// Map units of the slice-group map: macroblocks, or macroblock pairs when the sequence may hold fields.
int64_t pic_size_in_map_units() {
  // 352x288 has 22 * 18 = 396 map units when progressive and 22 * 9 = 198 when interlaced. The
  // interlaced height is padded to a multiple of 32, so halving it loses nothing.
  const int64_t width_mbs = (static_cast<int64_t>(input->SourceWidth) + img->crop_pad_right) / 16;
  const int64_t height_units = (static_cast<int64_t>(input->SourceHeight) + img->crop_pad_bottom) / 16;
  return width_mbs * (interlaced() ? height_units / 2 : height_units);
}
} // namespace

// Only map types 0, 2 and 6 take data from the file; for the rest the function returns without
// opening it. It must run after set_cropping, because the limits on the values come from the
// padded size.
void read_slice_group_config() {
  ConfigParams &c = *input;
  const int type = c.slice_group_map_type;
  if (type != 0 && type != 2 && type != 6)
    return;
  // A name of fewer than two characters counts as not given.
  if (std::strlen(c.SliceGroupConfigFileName) < 2)
    refuse(500, "No slice group config file name specified");
  std::FILE *f = std::fopen(c.SliceGroupConfigFileName, "r");
  if (!f)
    refuse(500, "Error opening slice group file %s", c.SliceGroupConfigFileName);
  SliceGroupFileReader reader(f);

  const int64_t width_mbs = (static_cast<int64_t>(c.SourceWidth) + img->crop_pad_right) / 16;
  const int64_t map_units = pic_size_in_map_units();
  const int groups = c.num_slice_groups_minus1 + 1;

  if (type == 0) {
    // Type 0 has one line per group, each holding a run length minus 1. A value equal to the
    // number of map units would mean a run longer than the picture, hence the >= test.
    unsigned *run = alloc_array(sg_run_length_minus1, groups, "PatchInp: input->run_length_minus1");
    for (int g = 0; g < groups; ++g) {
      long v = reader.next();
      if (v < 0 || v >= map_units)
        refuse(500, "Error while reading slice group config file: run_length_minus1 not allowed (line %d)",
               reader.line());
      run[g] = static_cast<unsigned>(v);
    }
    // The configuration gets the pointer after the whole list has passed, so it does not refer to
    // a half-filled array.
    c.run_length_minus1 = run;
  } else if (type == 2) {
    unsigned *tl = alloc_array(sg_top_left, groups - 1, "PatchInp: input->top_left");
    unsigned *br = alloc_array(sg_bottom_right, groups - 1, "PatchInp: input->bottom_right");
    // Each rectangle takes two lines, top left and then bottom right, both as map unit addresses
    // in raster order.
    for (int g = 0; g < groups - 1; ++g) {
      long top = reader.next();
      if (top < 0 || top >= map_units)
        refuse(500, "Error while reading slice group config file: top_left not allowed (line %d)",
               reader.line());
      // Comparing addresses alone is not enough. In a picture 22 units wide, 24 lies in column 2
      // and 67 in column 1: the second address is larger, yet the corner is left of the first, and
      // the column test refuses it. Equal corners describe a single unit and pass.
      long bottom = reader.next();
      // The rectangle must lie in the picture with its top-left corner above and left of its bottom-right.
      if (bottom < top || bottom >= map_units || top % width_mbs > bottom % width_mbs)
        refuse(500, "Error while reading slice group config file: bottom_right not allowed (line %d)",
               reader.line());
      tl[g] = static_cast<unsigned>(top);
      br[g] = static_cast<unsigned>(bottom);
    }
    c.top_left = tl;
    c.bottom_right = br;
  } else {
    // Type 6 names the group of each map unit, one line per unit, so 396 units need 396 lines. A
    // shorter file is refused at the first missing line.
    uint8_t *ids =
        alloc_array(sg_slice_group_id, static_cast<size_t>(map_units), "PatchInp: input->slice_group_id");
    for (int64_t i = 0; i < map_units; ++i) {
      long v = reader.next();
      if (v < 0 || v > c.num_slice_groups_minus1)
        refuse(500, "Error while reading slice group config file: slice_group_id not allowed (line %d)",
               reader.line());
      ids[i] = static_cast<uint8_t>(v);
    }
    c.slice_group_id = ids;
  }
}

// Applies the rules of each profile, some by refusing and some by correcting. The corrections
// depend on order: settings changed near the top are read again further down and in check_level.
void check_profile() {
  ConfigParams &c = *input;
  switch (c.ProfileIDC) {
  case 66:
  case 77:
  case 88:
  case 100:
  case 110:
  case 122:
  case 244:
  case 44:
    break;
  default:
    refuse(500,
           "Profile must be in\n\n  66 (Baseline),\n  77 (Main),\n  88 (Extended),\n 100 (High),\n 110 (High "
           "10 or High 10 Intra)\n 122 (High 4:2:2 or High 4:2:2 Intra),\n 244 (High 4:4:4 predictive or "
           "High 4:4:4 Intra),\n  44 (CAVLC 4:4:4 Intra)\n");
  }
  if (c.PartitionMode != 0 && c.SymbolMode == 1)
    refuse(500, "Data partitioning and CABAC is not supported in any profile.");
  if (c.UseRedundantPicture && c.ProfileIDC != 66)
    refuse(500, "Redundant pictures are only allowed in Baseline profile (ProfileIDC = 66).");
  if (c.PartitionMode != 0 && c.ProfileIDC != 88)
    refuse(500, "Data partitioning is only allowed in Extended profile (ProfileIDC = 88).");
  // Only the fast decision is dropped; ChromaIntraDisable stays in force.
  if (c.ChromaIntraDisable && c.FastCrIntraDecision) {
    std::fprintf(stderr,
                 "\n Warning: ChromaIntraDisable and FastCrIntraDecision cannot be combined together.\n "
                 "Using only Chroma Intra DC mode.\n");
    c.FastCrIntraDecision = 0;
  }
  if (c.SPPicturePeriodicity != 0 && c.ProfileIDC != 88)
    refuse(500, "SP pictures are only allowed in Extended profile (ProfileIDC = 88).");
  if (c.ProfileIDC == 66) {
    // B slices configured under Baseline pass when PReplaceBSlice is set; otherwise either way of
    // asking for them is refused.
    if ((c.NumberBFrames != 0 || c.BReferencePictures == 2) && !c.PReplaceBSlice)
      refuse(500, "B slices are not allowed in Baseline profile (ProfileIDC = 66).");
    if (c.WeightedPrediction != 0 || c.WeightedBiprediction != 0)
      refuse(500, "Weighted prediction is not allowed in Baseline profile (ProfileIDC = 66).");
    if (c.SymbolMode == 1)
      refuse(500, "CABAC is not allowed in Baseline profile (ProfileIDC = 66).");
  }
  if (c.ProfileIDC == 77 && c.num_slice_groups_minus1 != 0)
    refuse(500, "num_slice_groups_minus1>0 (FMO) is not allowed in Main profile (ProfileIDC = 77).");
  if (c.ProfileIDC == 88) {
    if (c.DirectInferenceFlag == 0)
      refuse(500, "direct_8x8_inference flag must be equal to 1 in Extended profile (ProfileIDC = 88).");
    if (c.SymbolMode == 1)
      refuse(500, "CABAC is not allowed in Extended profile (ProfileIDC = 88).");
  }
  // The flag is cleared first when the format is not 4:4:4, so ChromaMEEnable is held against it
  // only where separate planes really remain in use.
  if (c.SeparateColourPlane) {
    if (c.YUVFormat != 3) {
      std::fprintf(stderr,
                   "\nWarning: SeparateColourPlane has only effect in 4:4:4 chroma mode (YUVFormat=3),\n "
                   "        disabling SeparateColourPlane.");
      c.SeparateColourPlane = 0;
    }
    if (c.SeparateColourPlane && c.ChromaMEEnable != 0)
      refuse(500, "\nChromaMEEnable is not allowed when SeparateColourPlane is enabled.");
  }
  // This has to come before the IntraProfile block: setting the flag here makes profile 44 pass
  // through the same intra-only requirements as an explicit IntraProfile.
  if (c.ProfileIDC == 44) {
    if (c.SymbolMode != 0)
      refuse(500, "\nCABAC is not allowed in CAVLC 4:4:4 Intra profile (ProfileIDC = 44).");
    if (c.IntraProfile == 0) {
      std::fprintf(
          stderr,
          "\nWarning: ProfileIDC equal to 44 implies an Intra only profile, setting IntraProfile = 1.");
      c.IntraProfile = 1;
    }
  }
  if (c.IntraProfile) {
    if (!is_frext_profile(c.ProfileIDC))
      refuse(500, "\nIntraProfile is allowed only with ProfileIDC %d to %d.", 100, 244);
    if (c.IDRPeriod == 0)
      refuse(500, "\nIntraProfile requires IDRPeriod >= 1.");
    if (c.IntraPeriod != 1)
      refuse(500, "\nIntraProfile requires IntraPeriod equal 1.");
    // Intra-only coding predicts from no other picture, so a nonzero reference count is corrected
    // and not refused.
    if (c.NumberReferenceFrames != 0) {
      std::fprintf(stderr, "\nWarning: Setting NumberReferenceFrames to 0 in IntraProfile.");
      c.NumberReferenceFrames = 0;
    }
  }
  // Tested after the correction above, so a count of 0 survives only together with IntraProfile.
  if (c.IntraProfile == 0 && c.NumberReferenceFrames == 0)
    refuse(500, "\nProfiles other than IntraProfile require NumberReferenceFrames > 0.");
}

// Compares the padded frame with the limits of the level. It relies on set_cropping for the size
// and on check_profile for the final IntraProfile.
void check_level() {
  ConfigParams &c = *input;
  const int64_t pic_mbs = coded_frame_mbs();
  // For the Extended profile a flag of 0 has already been refused by check_profile, so this repair
  // reaches only the other profiles. Interlaced coding has set the flag to 1 earlier.
  if (c.LevelIDC >= 30 && c.DirectInferenceFlag == 0) {
    std::fprintf(stderr,
                 "\nWarning: LevelIDC 3.0 and above require direct_8x8_inference to be set to 1. Please "
                 "check your settings.\n");
    c.DirectInferenceFlag = 1;
  }
  // Both ends, 21 and 41, are allowed.
  if ((c.LevelIDC < 21 || c.LevelIDC > 41) && (c.PicInterlace > 0 || c.MbInterlace > 0))
    refuse(500, "\nInterlace modes only supported for LevelIDC in the range of 21 and 41. Please check your "
                "settings.\n");
  const int max_fs = getMaxFs(c.LevelIDC);
  if (pic_mbs > max_fs)
    refuse(500, "\nPicSizeInMbs exceeds maximum allowed size at specified LevelIdc %d\n", c.LevelIDC);
  // Larger intra pictures must be cut into slices of a fixed number of macroblocks. At level 40
  // the limit is 8192 / 4 = 2048 per slice, and SliceMode is tested first because SliceArgument is
  // a macroblock count in mode 1.
  if (c.IntraProfile && pic_mbs > 1620) {
    if (c.SliceMode != 1)
      refuse(500, "\nIntraProfile with PicSizeInMbs > 1620 requires SliceMode equal 1.");
    if (c.SliceArgument > max_fs / 4)
      refuse(500,
             "\nIntraProfile requires SliceArgument smaller or equal to 1/4 MaxFs at specified LevelIdc %d.",
             c.LevelIDC);
  }
}

// The single entry point for the checks above. Its steps read what earlier steps stored, so moving
// one means checking which sizes, counts and repaired flags it depends on.
void config_check_and_derive() {
  ConfigParams &c = *input;

  // The extension only widens the QP limits, as far as a legal bit depth (8 to 12) does: a bit depth
  // outside that range is refused by its own row, not through the limits of the QP rows before it.
  config_check_limits(6 * (iclip3(8, 12, c.BitDepthLuma) - 8));

  if (c.FrameRate == 0)
    c.FrameRate = 30;

  fill_block_sizes();

  // IntraDelay is checked only when IDR pictures recur; with an IDRPeriod of 0 it passes through
  // untouched.
  if (c.IDRPeriod && c.IntraDelay) {
    if (c.IntraDelay >= c.IDRPeriod)
      refuse(500, " IntraDelay cannot be larger than or equal to IDRPeriod.");
    if (c.EnableIDRGOP == 0)
      refuse(500, " IntraDelay can only be used with only 1 IDR or with EnableIDRGOP=1.");
    if (c.AdaptiveIDRPeriod != 0)
      refuse(500, " IntraDelay can not be used with AdaptiveIDRPeriod.");
  }

  // The source comes first: a picture count of -1 is taken from its size before the sizes of
  // frame_num and of the POC lsb are derived from the count.
  check_picture_size();
  open_input_file();
  // Chroma samples per 16 luma samples in each direction, indexed by YUVFormat. For 352x288,
  // format 1 gives 176x144, format 2 gives 176x288 and format 3 the full size; format 0 gives 0x0.
  // The 64-bit factor keeps the product from overflowing before the division.
  static const int chroma_mb_width_table[4] = {0, 8, 8, 16};
  static const int chroma_mb_height_table[4] = {0, 8, 16, 16};
  c.chroma_frame_width = static_cast<int>(int64_t{chroma_mb_width_table[c.YUVFormat]} * c.SourceWidth / 16);
  c.chroma_frame_height =
      static_cast<int>(int64_t{chroma_mb_height_table[c.YUVFormat]} * c.SourceHeight / 16);
  // Comes after the file is open and the chroma sizes are stored, as frames_from_input_size uses
  // both.
  if (c.FramesToBeEncoded == -1)
    frames_from_input_size();
  // Also catches a derived count of 0, which results when StartFrame lies at or beyond the end of
  // the source.
  if (c.FramesToBeEncoded < 1)
    refuse(500, "Not enough frames to encode (%d)", c.FramesToBeEncoded);
  // Every coded picture keeps its bit count for the whole run (an int each, B pictures included).
  constexpr int64_t kMaxCodedPictures = INT32_MAX / static_cast<int64_t>(sizeof(int));
  // An anchor and the B pictures that go with it. With 2 B frames the factor is 3, and the limit
  // of 536870910 pictures allows 178956970 anchors.
  const int64_t per_anchor = int64_t{c.NumberBFrames} + 1;
  if (per_anchor * c.FramesToBeEncoded + 1 > kMaxCodedPictures)
    refuse(400,
           "FramesToBeEncoded %d is too large: one run codes at most %lld pictures (%lld anchors with "
           "NumberBFrames %d).",
           c.FramesToBeEncoded, static_cast<long long>(kMaxCodedPictures - 1),
           static_cast<long long>((kMaxCodedPictures - 1) / per_anchor), c.NumberBFrames);

  if (c.Log2MaxFNumMinus4 == -1) {
    // B pictures enter the count only when they are used as references, since frame_num moves on
    // after reference pictures. For 300 frames without stored B pictures the largest value is 299,
    // which needs 9 bits, so MaxFrameNum becomes 512.
    const int64_t per_anchor = c.BReferencePictures != 0 ? int64_t{c.NumberBFrames} + 1 : 1;
    log2_max_frame_num_minus4 = log2_size_minus4(int64_t{c.FramesToBeEncoded} * per_anchor - 1);
  } else {
    log2_max_frame_num_minus4 = c.Log2MaxFNumMinus4;
  }
  MaxFrameNum = 1 << (log2_max_frame_num_minus4 + 4);
  // The shortest field has just 16 values, so 16 references and the current picture could not all
  // carry different ones. The test covers a derived length as well as a configured one.
  if (log2_max_frame_num_minus4 == 0 && c.NumberReferenceFrames == 16)
    refuse(500,
           " NumberReferenceFrames=%d and Log2MaxFNumMinus4=%d may lead to an invalid value of frame_num.",
           c.NumberReferenceFrames, c.Log2MaxFNumMinus4);

  // Each source picture takes two order counts, one per field. With 300 frames and FrameSkip 2 the
  // largest is 2 * 3 * 300 - 1 = 1799, which needs 11 bits, so the result is 7.
  if (c.Log2MaxPOCLsbMinus4 == -1)
    log2_max_pic_order_cnt_lsb_minus4 =
        log2_size_minus4(2 * (int64_t{c.FrameSkip} + 1) * c.FramesToBeEncoded - 1);
  else
    log2_max_pic_order_cnt_lsb_minus4 = c.Log2MaxPOCLsbMinus4;
  MaxPicOrderCntLsb = 1 << (log2_max_pic_order_cnt_lsb_minus4 + 4);
  // Only a configured length is tested. Half the lsb range must reach 4 * FrameSkip: a setting of
  // 0 gives 8, enough for FrameSkip 2 but not for 3, which needs 12.
  if (c.Log2MaxPOCLsbMinus4 != -1 &&
      (int64_t{1} << (log2_max_pic_order_cnt_lsb_minus4 + 3)) < 4 * int64_t{c.FrameSkip})
    refuse(400, "log2_max_pic_order_cnt_lsb_minus4 might not be sufficient for encoding. Increase value.");

  // B pictures are taken from the source pictures skipped between anchors, so there cannot be more
  // of them than were skipped.
  if (c.NumberBFrames > c.FrameSkip)
    refuse(400, "Number of B-frames %d can not exceed the number of frames skipped", c.NumberBFrames);

  if (c.PicInterlace > 0 || c.MbInterlace > 0) {
    if (c.DirectInferenceFlag == 0)
      std::printf("\nWarning: DirectInferenceFlag set to 1 due to interlace coding.");
    c.DirectInferenceFlag = 1;
  }

  // Opening truncates: an output that is the source, or another output, is refused before.
  check_output_files();
  if (c.ReconFile[0] != '\0')
    open_recon_file();

  // From here on the padded frame size is known, and coded_frame_mbs and pic_size_in_map_units may
  // be used.
  set_cropping();

  // Slices of macroblock pairs need an even count. Odd values go down by one, 5 to 4, but 1 goes
  // up to 2, because rounding down would leave empty slices.
  if (c.SliceMode == 1 && c.MbInterlace != 0 && (c.SliceArgument & 1)) {
    std::fprintf(stderr, "Warning: slice border within macroblock pair. ");
    c.SliceArgument = c.SliceArgument > 1 ? c.SliceArgument - 1 : 2;
    std::fprintf(stderr, "Using %d MBs per slice.\n", c.SliceArgument);
  }
  // A picture holds at most MAXSLICEPERPICTURE - 1 slices; slice groups only add slices.
  if (c.SliceMode == 1 && c.SliceArgument > 0) {
    // Rounds up, so a partly filled last slice counts: 396 macroblocks in slices of 100 make 4. It
    // uses SliceArgument after the pair rounding above.
    const int64_t slices = (coded_frame_mbs() + c.SliceArgument - 1) / c.SliceArgument;
    if (slices > MAXSLICEPERPICTURE - 1)
      refuse(500,
             "SliceArgument %d with SliceMode 1 gives %lld slices per picture; at most %d are supported "
             "(use at least %lld macroblocks per slice).",
             c.SliceArgument, static_cast<long long>(slices), MAXSLICEPERPICTURE - 1,
             static_cast<long long>((coded_frame_mbs() + MAXSLICEPERPICTURE - 2) / (MAXSLICEPERPICTURE - 1)));
  }

  if (c.num_slice_groups_minus1 != 0)
    read_slice_group_config();
  // The evolving slice groups (map types 3 to 5) grow by slice_group_change_rate_minus1 + 1 map units per
  // picture: at most the whole picture.
  if (c.num_slice_groups_minus1 != 0 && c.slice_group_map_type >= 3 && c.slice_group_map_type <= 5 &&
      c.slice_group_change_rate_minus1 > pic_size_in_map_units() - 1)
    refuse(500, "slice_group_change_rate_minus1 %d is out of range [0, %lld] (PicSizeInMapUnits - 1).",
           c.slice_group_change_rate_minus1, static_cast<long long>(pic_size_in_map_units() - 1));

  if (c.ReferenceReorder && interlaced())
    refuse(400, "ReferenceReorder Not supported with Interlace encoding methods\n");
  if (c.PocMemoryManagement && interlaced())
    refuse(400, "PocMemoryManagement not supported with Interlace encoding methods\n");

  check_tool_combinations();

  // The evolving map types work with two slice groups, so a larger configured count is cut to
  // that.
  if (c.num_slice_groups_minus1 > 0 &&
      (c.slice_group_map_type == 3 || c.slice_group_map_type == 4 || c.slice_group_map_type == 5))
    c.num_slice_groups_minus1 = 1;

  if (c.RateControlEnable)
    check_rate_control();

  if (c.NumberBFrames && c.BReferencePictures && c.IDRPeriod && c.PicOrderCntType)
    refuse(-1000,
           "Stored B pictures combined with IDR pictures only supported in Picture Order Count type 0\n");
  // Temporal direct prediction uses one reference on each side, so it is refused with fewer than
  // two reference frames when B frames are coded.
  if (c.DirectModeType == 0 && c.NumberReferenceFrames < 2 && c.NumberBFrames > 0)
    refuse(-1000, "temporal direct needs at least 2 ref frames\n");

  check_frext_tools();

  if (c.EnableOpenGOP) {
    if (c.PicInterlace != 0)
      refuse(500, "Open GOP currently not supported for Field coded pictures.");
    c.ReferenceReorder = 1;
  }

  c.epzs_grid_shift = 2 * c.EPZSSubPelGrid;

  check_redundant_pictures();

  // Only a warning: the run goes on with both prediction directions limited to the same single
  // frame.
  if (c.NumberReferenceFrames == 1 && c.NumberBFrames != 0) {
    std::fprintf(stderr,
                 "\nWarning: B slices used but only one reference allocated within reference buffer.\n");
    std::fprintf(stderr, "         Performance may be considerably compromised! \n");
    std::fprintf(stderr, "         2 or more references recommended for use with B slices.\n");
  }
  if ((c.HierarchicalCoding != 0 || c.BReferencePictures != 0) && c.NumberBFrames != 0) {
    std::fprintf(stderr, "\nWarning: Hierarchical coding or Referenced B slices used.\n");
    std::fprintf(stderr, "         Make sure that you have allocated enough references\n");
    std::fprintf(stderr, "         in reference buffer to achieve best performance.\n");
  }

  // The profile comes before the level, because it may switch on IntraProfile for profile 44, and
  // check_level limits the slice size by that flag.
  check_profile();
  check_level();
}

} // namespace quelvo
