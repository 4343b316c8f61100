// Consistency checks: one row per refusal, rows with two violations for the order, derived values.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "config_test_helpers.h"
#include "global.h"

namespace quelvo {
namespace {

using testing_config::ConfigScratch;
using testing_config::re_escape;
using testing_config::status_of;

// encoder.cfg names a QCIF 4:2:0 source of 10 pictures; rows add -p assignments.
class ConfigChecks : public ConfigScratch {
protected:
  // Runs once per test, not once per table row, so the rows of a table share one directory and
  // whatever files earlier rows left in it.
  void SetUp() override {
    // The base class goes first, because the two files below are written through its helpers.
    ConfigScratch::SetUp();
    // 176x144 is 11 x 9 = 99 macroblocks. Many expected values rest on these numbers: the 99
    // slices of one macroblock, the BasicUnit rows, and the counts derived from 10 pictures.
    // Changing the source means reworking those rows.
    write_source("in.yuv", 176, 144, 10);
    // Everything else keeps its default, so a row's result comes from the defaults plus its own
    // assignments. A changed default can therefore turn a row's refusal into a different one.
    write("encoder.cfg", "InputFile = in.yuv\n");
  }
};
using ConfigChecksDeathTest = ConfigChecks;

// One configuration that must end the program. The settings should pass every check that runs
// before the one under test, or the row reports an earlier message instead.
struct Refusal {
  const char *what;
  // Assignments in the form Name=value, without the -p that the test puts before each of them.
  std::vector<std::string> set;
  // The code as the program passes it to exit, which may be above 255 or negative. status_of turns
  // it into the status a parent process can see before the two are compared.
  int code;
  // The expected text as it is printed, not a regular expression. Leading newlines and blanks
  // belong to it.
  std::string message;
};

// The settings an intra profile needs to get past its own checks: a profile in the 100 to 244
// range and both periods equal to 1. Rows add to these the one setting they mean to have refused.
const std::vector<std::string> kIntra100 = {"ProfileIDC=100", "IntraProfile=1", "IDRPeriod=1",
                                            "IntraPeriod=1"};

// Lets a table row write a shared set plus its own settings as one expression. The left operand is
// taken by value, so kIntra100 itself stays unchanged, and the added settings come after the
// shared ones on the command line.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Rows with B pictures carry FrameSkip, since B pictures may not outnumber skipped ones, and often
// DirectModeType=1, since temporal direct wants two references. Rows with MbInterlace=1 that aim
// at a later check set RDOptimization=1 for the same reason. The table uses kIntra100 while it is
// being initialised, so that vector must stay defined above it in this file.
const Refusal kRefusals[] = {
    // Limits come first.
    {"limit before combinations",
     {"SliceMode=9", "RDOptimization=0", "MbInterlace=1"},
     400,
     "Error in input parameter SliceMode. Check configuration file. Value should be in [0, 3] range."},
    {"intra delay not below IDR period",
     {"IDRPeriod=2", "IntraDelay=2"},
     500,
     " IntraDelay cannot be larger than or equal to IDRPeriod."},
    {"intra delay without IDR GOP",
     {"IDRPeriod=3", "IntraDelay=2"},
     500,
     " IntraDelay can only be used with only 1 IDR or with EnableIDRGOP=1."},
    {"intra delay with adaptive IDR",
     {"IDRPeriod=3", "IntraDelay=2", "EnableIDRGOP=1", "AdaptiveIDRPeriod=1"},
     500,
     " IntraDelay can not be used with AdaptiveIDRPeriod."},
    {"two intra delay violations",
     {"IDRPeriod=2", "IntraDelay=2", "AdaptiveIDRPeriod=1"},
     500,
     " IntraDelay cannot be larger than or equal to IDRPeriod."},
    {"size overflows",
     {"SourceWidth=2000000000", "SourceHeight=2000000000"},
     500,
     "Source size 2000000000x2000000000 is too large: the coded frame would exceed 2147483647 luma samples."},
    {"size overflow before the input",
     {"SourceWidth=65536", "SourceHeight=65536", "InputFile=none.yuv"},
     500,
     "Source size 65536x65536 is too large: the coded frame would exceed 2147483647 luma samples."},
    {"missing input", {"InputFile=none.yuv"}, 500, "Input file none.yuv does not exist"},
    {"no pictures", {"FramesToBeEncoded=0"}, 500, "Not enough frames to encode (0)"},
    {"input that is a directory",
     {"InputFile=."},
     500,
     "Input file . is a directory, not a source video file"},
    {"more pictures than a run holds",
     {"FramesToBeEncoded=2147483647"},
     400,
     "FramesToBeEncoded 2147483647 is too large: one run codes at most 536870910 pictures (536870910 anchors "
     "with NumberBFrames 0)."},
    {"more pictures than a run holds with B pictures",
     {"FramesToBeEncoded=268435456", "NumberBFrames=1", "FrameSkip=1"},
     400,
     "FramesToBeEncoded 268435456 is too large: one run codes at most 536870910 pictures (268435455 anchors "
     "with NumberBFrames 1)."},
    {"luma bit depth below 8 named before the QP limits it would shift",
     {"BitDepthLuma=7"},
     400,
     "Error in input parameter BitDepthLuma. Check configuration file. Value should be in [8, 12] range."},
    {"QP limit of a bit depth above 12 held at 12 bits",
     {"BitDepthLuma=13", "QPISlice=-25"},
     400,
     "Error in input parameter QPISlice. Check configuration file. Value should be in [-24, 51] range."},
    {"missing input before no pictures",
     {"InputFile=none.yuv", "FramesToBeEncoded=0"},
     500,
     "Input file none.yuv does not exist"},
    {"start at the end of the source",
     {"FramesToBeEncoded=-1", "StartFrame=10"},
     500,
     "Not enough frames to encode (0)"},
    {"start at the end with frame skip",
     {"FramesToBeEncoded=-1", "StartFrame=10", "FrameSkip=1"},
     500,
     "Not enough frames to encode (0)"},
    {"frame_num too short for 16 references",
     {"Log2MaxFNumMinus4=-1", "FramesToBeEncoded=10", "NumberReferenceFrames=16"},
     500,
     " NumberReferenceFrames=16 and Log2MaxFNumMinus4=-1 may lead to an invalid value of frame_num."},
    // The count of the 10-picture source is taken before the frame_num size is derived.
    {"frame_num from the source's count",
     {"Log2MaxFNumMinus4=-1", "FramesToBeEncoded=-1", "NumberReferenceFrames=16"},
     500,
     " NumberReferenceFrames=16 and Log2MaxFNumMinus4=-1 may lead to an invalid value of frame_num."},
    {"configured frame_num size 0 with 16 references",
     {"NumberReferenceFrames=16"},
     500,
     " NumberReferenceFrames=16 and Log2MaxFNumMinus4=0 may lead to an invalid value of frame_num."},
    {"POC lsb too short",
     {"Log2MaxPOCLsbMinus4=0", "FrameSkip=3"},
     400,
     "log2_max_pic_order_cnt_lsb_minus4 might not be sufficient for encoding. Increase value."},
    {"frame_num before POC lsb",
     {"NumberReferenceFrames=16", "Log2MaxPOCLsbMinus4=0", "FrameSkip=3"},
     500,
     " NumberReferenceFrames=16 and Log2MaxFNumMinus4=0 may lead to an invalid value of frame_num."},
    {"more B pictures than skipped",
     {"NumberBFrames=2", "FrameSkip=1"},
     400,
     "Number of B-frames 2 can not exceed the number of frames skipped"},
    {"recon is the input",
     {"ReconFile=in.yuv"},
     500,
     "ReconFile in.yuv is the same file as InputFile in.yuv."},
    {"recon is the input by another path",
     {"ReconFile=./in.yuv"},
     500,
     "ReconFile ./in.yuv is the same file as InputFile in.yuv."},
    {"bitstream is the input",
     {"OutputFile=in.yuv"},
     500,
     "OutputFile in.yuv is the same file as InputFile in.yuv."},
    {"leaky-bucket file is the input",
     {"LeakyBucketParamFile=./in.yuv"},
     500,
     "LeakyBucketParamFile ./in.yuv is the same file as InputFile in.yuv."},
    {"SP level file is the input",
     {"SP_output=1", "SP_output_name=in.yuv"},
     500,
     "SP_output_name in.yuv is the same file as InputFile in.yuv."},
    // Outputs that do not exist yet are one file when they name one entry of one directory.
    {"bitstream and recon are one new file",
     {"OutputFile=o.264", "ReconFile=./o.264"},
     500,
     "ReconFile ./o.264 is the same file as OutputFile o.264."},
    {"leaky-bucket file is the bitstream",
     {"OutputFile=o.264", "ReconFile=r.yuv", "LeakyBucketParamFile=o.264"},
     500,
     "LeakyBucketParamFile o.264 is the same file as OutputFile o.264."},
    {"bitstream is a statistics file",
     {"OutputFile=log.dat"},
     500,
     "The statistics file log.dat is the same file as OutputFile log.dat."},
    {"recon is the frame statistics file",
     {"ReconFile=stat_frame.dat", "ReportFrameStats=1"},
     500,
     "The statistics file stat_frame.dat is the same file as ReconFile stat_frame.dat."},
    {"recon cannot be created", {"ReconFile=nodir/rec.yuv"}, 500, "Error open file nodir/rec.yuv"},
    {"odd height interlaced",
     {"SourceHeight=145", "PicInterlace=1"},
     500,
     "even number of lines required for interlaced coding"},
    {"reordering with interlace",
     {"ReferenceReorder=1", "PicInterlace=1"},
     400,
     "ReferenceReorder Not supported with Interlace encoding methods\n"},
    {"POC memory management with interlace",
     {"PocMemoryManagement=1", "MbInterlace=1", "RDOptimization=1"},
     400,
     "PocMemoryManagement not supported with Interlace encoding methods\n"},
    {"MBAFF without RDO", {"MbInterlace=1"}, 500, "MB AFF is not compatible with non-rd-optimized coding."},
    {"fast RDO in FRExt",
     {"RDOptimization=2", "ProfileIDC=100"},
     500,
     "Fast Mode Decision methods not supported in FREX Profiles"},
    {"fast RDO in profile 44",
     {"RDOptimization=2", "ProfileIDC=44"},
     500,
     "Fast Mode Decision methods not supported in FREX Profiles"},
    {"QPel SSE with UMHEX",
     {"MEDistortionQPel=2", "SearchMode=2"},
     500,
     "MEDistortionQPel=2, MEDistortionHPel=0, MEDistortionFPel=0 is not allowed when SearchMode is set to 1 "
     "or "
     "2."},
    {"enhancement layer above references",
     {"NumberFramesInEnhancementLayerSubSequence=2"},
     500,
     "NumFramesInELSubSeq (2) is out of range [0,1)."},
    {"enhancement layer in Annex B",
     {"NumberFramesInEnhancementLayerSubSequence=1"},
     500,
     "Enhanced GOP is not supported in bitstream mode and RTP mode yet."},
    {"spare pictures with interlace",
     {"SparePictureOption=1", "PicInterlace=1"},
     500,
     "AFF is not compatible with spare picture."},
    {"spare pictures in Annex B",
     {"SparePictureOption=1"},
     500,
     "Only RTP output mode is compatible with spare picture features."},
    {"weighted prediction with MBAFF",
     {"WeightedBiprediction=1", "MbInterlace=1", "RDOptimization=1"},
     500,
     "Weighted prediction coding is not supported for MB AFF currently."},
    {"enhancement layer with weighted prediction",
     {"NumberFramesInEnhancementLayerSubSequence=1", "OutFileMode=1", "WeightedPrediction=1"},
     500,
     "Enhanced GOP is not supported in weighted prediction coding mode yet."},
    {"error-robust decision without decoders",
     {"RDOptimization=3"},
     500,
     "RDOptimization=3 (error-robust decision) requires NumberOfDecoders >= 1."},
    {"error-robust decision without decoders, intra profile",
     std::vector<std::string>{"RDOptimization=3"} + kIntra100, 500,
     "RDOptimization=3 (error-robust decision) requires NumberOfDecoders >= 1."},
    {"error-robust decision with field pictures",
     {"RDOptimization=3", "NumberOfDecoders=2", "PicInterlace=1"},
     500,
     "RDOptimization=3 (error-robust decision) cannot be combined with PicInterlace (1), MbInterlace (0) or "
     "SeparateColourPlane (0) other than 0."},
    {"error-robust decision with MBAFF",
     {"RDOptimization=3", "NumberOfDecoders=2", "MbInterlace=2"},
     500,
     "RDOptimization=3 (error-robust decision) cannot be combined with PicInterlace (0), MbInterlace (2) or "
     "SeparateColourPlane (0) other than 0."},
    {"error-robust decision with separate colour planes",
     {"RDOptimization=3", "NumberOfDecoders=2", "ProfileIDC=244", "YUVFormat=3", "SeparateColourPlane=1"},
     500,
     "RDOptimization=3 (error-robust decision) cannot be combined with PicInterlace (0), MbInterlace (0) or "
     "SeparateColourPlane (1) other than 0."},
    {"two tool violations",
     {"MbInterlace=1", "SparePictureOption=1"},
     500,
     "MB AFF is not compatible with non-rd-optimized coding."},
    {"frame not a multiple of basic units",
     {"RateControlEnable=1", "BasicUnit=10"},
     500,
     "Frame size in macroblocks must be a multiple of BasicUnit."},
    {"MBAFF units of two macroblock pairs that do not tile the frame",
     {"RateControlEnable=1", "MbInterlace=1", "RDOptimization=1", "LevelIDC=30", "BasicUnit=22"},
     500,
     "With MbInterlace, the frame size in macroblocks (110) must be a multiple of twice BasicUnit (22)."},
    {"RC mode 1 with skipped pictures",
     {"RateControlEnable=1", "RCUpdateMode=1", "FrameSkip=1"},
     500,
     "Use RCUpdateMode = 1 only for all intra or all B-slice coding."},
    {"RC all-B coding",
     {"RateControlEnable=1", "BReferencePictures=2"},
     500,
     "Use RCUpdateMode = 1 for all B-slice coding."},
    {"RC hierarchical coding",
     {"RateControlEnable=1", "HierarchicalCoding=1"},
     500,
     "Use RCUpdateMode = 2 or 3 for hierarchical B-picture coding."},
    {"RC all intra",
     {"RateControlEnable=1", "IntraPeriod=1"},
     500,
     "Use RCUpdateMode = 1 for all intra coding."},
    {"RC mode 3, dyadic hierarchy of 3 B pictures",
     {"RateControlEnable=1", "RCUpdateMode=3", "HierarchicalCoding=2", "NumberBFrames=2", "FrameSkip=2",
      "NumberReferenceFrames=2"},
     500,
     "Use NumberBFrames + 1 equal to 2, 4, 8, 16 or 32 with RCUpdateMode = 3 and HierarchicalCoding = 2 "
     "(NumberBFrames = 2)."},
    {"RC mode 3, dyadic hierarchy of six levels",
     {"RateControlEnable=1", "RCUpdateMode=3", "HierarchicalCoding=2", "NumberBFrames=63", "FrameSkip=63",
      "NumberReferenceFrames=2", "Log2MaxPOCLsbMinus4=12"},
     500,
     "Use NumberBFrames + 1 equal to 2, 4, 8, 16 or 32 with RCUpdateMode = 3 and HierarchicalCoding = 2 "
     "(NumberBFrames = 63)."},
    {"stored B with IDR and POC type 1",
     {"NumberBFrames=1", "FrameSkip=1", "BReferencePictures=1", "IDRPeriod=4", "PicOrderCntType=1"},
     -1000,
     "Stored B pictures combined with IDR pictures only supported in Picture Order Count type 0\n"},
    {"temporal direct with one reference",
     {"NumberBFrames=1", "FrameSkip=1"},
     -1000,
     "temporal direct needs at least 2 ref frames\n"},
    {"8x8 transform with SP",
     {"Transform8x8Mode=1", "SPPicturePeriodicity=2"},
     500,
     "\nThe new 8x8 mode is not implemented for sp-frames."},
    {"8x8 transform in Extended",
     {"Transform8x8Mode=1"},
     500,
     "\nTransform8x8Mode may be used only with ProfileIDC 100 to 244."},
    {"scaling matrices in Main",
     {"ScalingMatrixPresentFlag=1", "ProfileIDC=77"},
     500,
     "\nScalingMatrixPresentFlag may be used only with ProfileIDC 100 to 244."},
    {"4:2:2 in High 10",
     {"YUVFormat=2", "ProfileIDC=110"},
     500,
     "\nFRExt Profile(YUV Format) Error!\nYUV422 can be used only with ProfileIDC 122 or 244\n"},
    {"4:4:4 in High 4:2:2",
     {"YUVFormat=3", "ProfileIDC=122"},
     500,
     "\nFRExt Profile(YUV Format) Error!\nYUV444 can be used only with ProfileIDC 244.\n"},
    {"bi-predictive range above search range",
     {"NumberBFrames=1", "FrameSkip=1", "DirectModeType=1", "BiPredMotionEstimation=1", "SearchRange=4"},
     500,
     "\nBiPredMESearchRange must be smaller or equal SearchRange."},
    {"bi-predictive range above search range, B pictures from the GOP description",
     {"HierarchicalCoding=3", "ExplicitHierarchyFormat=B0E28", "FrameSkip=1", "DirectModeType=1",
      "BiPredMotionEstimation=1", "SearchRange=4"},
     500,
     "\nBiPredMESearchRange must be smaller or equal SearchRange."},
    {"chroma ME without chroma buffer",
     {"ChromaMEEnable=1"},
     500,
     "\nChromaMCBuffer must be set to 1 if ChromaMEEnable is set."},
    {"open GOP with field pictures",
     {"EnableOpenGOP=1", "PicInterlace=1"},
     500,
     "Open GOP currently not supported for Field coded pictures."},
    {"redundant with interlace",
     {"UseRedundantPicture=1", "PicInterlace=1"},
     500,
     "Redundant pictures cannot be used with interlaced tools."},
    {"redundant with RD picture decision",
     {"UseRedundantPicture=1", "RDPictureDecision=1"},
     500,
     "Redundant pictures cannot be used with RDPictureDecision."},
    {"redundant with B pictures",
     {"UseRedundantPicture=1", "NumberBFrames=1", "FrameSkip=1", "DirectModeType=1"},
     500,
     "Redundant pictures cannot be used with B frames."},
    {"redundant GOP too short",
     {"UseRedundantPicture=1", "NumRedundantHierarchy=1"},
     500,
     "PrimaryGOPLength must be equal or greater than 2^NumRedundantHierarchy."},
    {"redundant with too few references",
     {"UseRedundantPicture=1", "NumRedundantHierarchy=1", "PrimaryGOPLength=2"},
     500,
     "NumberReferenceFrames must be greater than or equal to PrimaryGOPLength."},
    {"unknown profile",
     {"ProfileIDC=99"},
     500,
     "Profile must be in\n\n  66 (Baseline),\n  77 (Main),\n  88 (Extended),\n 100 (High),\n 110 (High 10 or "
     "High 10 "
     "Intra)\n 122 (High 4:2:2 or High 4:2:2 Intra),\n 244 (High 4:4:4 predictive or High 4:4:4 Intra),\n  "
     "44 (CAVLC "
     "4:4:4 Intra)\n"},
    {"unknown profile before unknown level",
     {"ProfileIDC=99", "LevelIDC=14"},
     500,
     "Profile must be in\n\n  66 (Baseline),\n  77 (Main),\n  88 (Extended),\n 100 (High),\n 110 (High 10 or "
     "High 10 "
     "Intra)\n 122 (High 4:2:2 or High 4:2:2 Intra),\n 244 (High 4:4:4 predictive or High 4:4:4 Intra),\n  "
     "44 (CAVLC "
     "4:4:4 Intra)\n"},
    {"partitioning with CABAC",
     {"PartitionMode=1", "SymbolMode=1"},
     500,
     "Data partitioning and CABAC is not supported in any profile."},
    {"redundant outside Baseline",
     {"UseRedundantPicture=1"},
     500,
     "Redundant pictures are only allowed in Baseline profile (ProfileIDC = 66)."},
    {"partitioning outside Extended",
     {"PartitionMode=1", "ProfileIDC=77"},
     500,
     "Data partitioning is only allowed in Extended profile (ProfileIDC = 88)."},
    {"SP outside Extended",
     {"SPPicturePeriodicity=1", "ProfileIDC=77"},
     500,
     "SP pictures are only allowed in Extended profile (ProfileIDC = 88)."},
    {"B in Baseline",
     {"ProfileIDC=66", "BReferencePictures=2"},
     500,
     "B slices are not allowed in Baseline profile (ProfileIDC = 66)."},
    {"weighted bi-prediction in Baseline",
     {"ProfileIDC=66", "WeightedBiprediction=1"},
     500,
     "Weighted prediction is not allowed in Baseline profile (ProfileIDC = 66)."},
    {"CABAC in Baseline",
     {"ProfileIDC=66", "SymbolMode=1"},
     500,
     "CABAC is not allowed in Baseline profile (ProfileIDC = 66)."},
    {"FMO in Main",
     {"ProfileIDC=77", "num_slice_groups_minus1=1", "slice_group_map_type=1"},
     500,
     "num_slice_groups_minus1>0 (FMO) is not allowed in Main profile (ProfileIDC = 77)."},
    {"no direct inference in Extended",
     {"DirectInferenceFlag=0"},
     500,
     "direct_8x8_inference flag must be equal to 1 in Extended profile (ProfileIDC = 88)."},
    {"CABAC in Extended",
     {"SymbolMode=1"},
     500,
     "CABAC is not allowed in Extended profile (ProfileIDC = 88)."},
    {"chroma ME with separate planes",
     {"ProfileIDC=244", "YUVFormat=3", "SeparateColourPlane=1", "ChromaMEEnable=1", "ChromaMCBuffer=1"},
     500,
     "\nChromaMEEnable is not allowed when SeparateColourPlane is enabled."},
    {"CABAC in profile 44",
     {"ProfileIDC=44", "SymbolMode=1"},
     500,
     "\nCABAC is not allowed in CAVLC 4:4:4 Intra profile (ProfileIDC = 44)."},
    {"intra profile outside FRExt",
     {"IntraProfile=1"},
     500,
     "\nIntraProfile is allowed only with ProfileIDC 100 to 244."},
    {"intra profile without IDR",
     {"ProfileIDC=100", "IntraProfile=1", "IntraPeriod=1"},
     500,
     "\nIntraProfile requires IDRPeriod >= 1."},
    {"profile 44 implies intra profile",
     {"ProfileIDC=44", "IDRPeriod=1"},
     500,
     "\nIntraProfile requires IntraPeriod equal 1."},
    {"no references outside intra profile",
     {"NumberReferenceFrames=0"},
     500,
     "\nProfiles other than IntraProfile require NumberReferenceFrames > 0."},
    {"interlace above level 4.1",
     {"PicInterlace=1", "LevelIDC=42"},
     500,
     "\nInterlace modes only supported for LevelIDC in the range of 21 and 41. Please check your "
     "settings.\n"},
    {"unknown level", {"LevelIDC=14"}, 500, "getMaxFs: Unknown LevelIdc"},
    {"more slices than a picture holds",
     {"SourceWidth=352", "SourceHeight=288", "SliceMode=1", "SliceArgument=3"},
     500,
     "SliceArgument 3 with SliceMode 1 gives 132 slices per picture; at most 99 are supported (use at least "
     "4 macroblocks per slice)."},
    {"slice count of the MBAFF-adjusted slice length",
     {"SourceWidth=352", "SourceHeight=288", "SliceMode=1", "SliceArgument=3", "MbInterlace=1",
      "RDOptimization=1"},
     500,
     "SliceArgument 2 with SliceMode 1 gives 198 slices per picture; at most 99 are supported (use at least "
     "4 macroblocks per slice)."},
    {"picture above the level",
     {"LevelIDC=20", "SourceWidth=720", "SourceHeight=576"},
     500,
     "\nPicSizeInMbs exceeds maximum allowed size at specified LevelIdc 20\n"},
    {"large intra picture without slices",
     kIntra100 + std::vector<std::string>{"LevelIDC=31", "SourceWidth=1280", "SourceHeight=720"}, 500,
     "\nIntraProfile with PicSizeInMbs > 1620 requires SliceMode equal 1."},
    {"large intra picture with long slices",
     kIntra100 + std::vector<std::string>{"LevelIDC=31", "SourceWidth=1280", "SourceHeight=720",
                                          "SliceMode=1", "SliceArgument=901"},
     500, "\nIntraProfile requires SliceArgument smaller or equal to 1/4 MaxFs at specified LevelIdc 31."},
};

// Where the numbers come from: 352x288 is 396 macroblocks, so SliceArgument 3 gives 132 slices,
// and 198 once MBAFF lowers it to 2. MBAFF pads 144 lines to 160, which is 110 macroblocks:
// divisible by BasicUnit 22 but not by 44. With one B picture per anchor, 268435456 anchors make
// 536870912 pictures, two above the limit of 536870910.
TEST_F(ConfigChecksDeathTest, Refusals) {
  // A row that breaks two rules fixes the order of the checks. SliceMode=9 together with MBAFF but
  // no RDO must give code 400 for the limit, although the MBAFF setting alone is refused with 500.
  for (const auto &r : kRefusals) {
    std::vector<std::string> args;
    // Each assignment becomes two arguments, the switch and its value, in the order of the row.
    for (const auto &a : r.set)
      args.insert(args.end(), {"-p", a});
    // Every row ends in a child process, so globals and open files of this process stay as they
    // were. Files created on disk do remain, so a row about an output that does not exist yet
    // needs a name no earlier row has created. The refusal has to be the last line on stderr;
    // warnings may come before it.
    EXPECT_EXIT(configure_muted(args), ::testing::ExitedWithCode(status_of(r.code)), last_line_re(r.message))
        << r.what;
  }
}

// Opening the recon file for writing would empty it. If that happened before the comparison with
// the input, the refusal would come too late and the source would already be lost, so the test
// looks at the file as well as at the message.
TEST_F(ConfigChecksDeathTest, ReconThatIsTheInputLeavesTheInputIntact) {
  // A hard link is a second directory entry for the same file. Its path has nothing in common with
  // in.yuv, so comparing names, even resolved ones, would not find the match.
  ASSERT_EQ(link("in.yuv", "hard.yuv"), 0);
  // The link target is relative and is resolved from the directory that holds the link, which is
  // the one in.yuv lies in.
  ASSERT_EQ(symlink("in.yuv", "soft.yuv"), 0);
  struct stat before;
  // Taken before the child processes run. It is an ASSERT because the comparison at the end means
  // nothing without a valid first size.
  ASSERT_EQ(stat("in.yuv", &before), 0);
  // Both kinds of link have to be recognised. The names are quoted in the message as the user gave
  // them, not as the file they lead to.
  for (const char *name : {"hard.yuv", "soft.yuv"})
    EXPECT_EXIT(
        configure_muted({"-p", std::string("ReconFile=") + name}), ::testing::ExitedWithCode(status_of(500)),
        re_escape(std::string("ReconFile ") + name + " is the same file as InputFile in.yuv.\n") + "$");
  struct stat after;
  // The children have their own memory but share the file system, so damage done by either of them
  // shows here.
  ASSERT_EQ(stat("in.yuv", &after), 0);
  // A truncated source would have size 0 instead of the size of ten pictures.
  EXPECT_EQ(after.st_size, before.st_size);
}

// Statistics files have fixed names that no setting mentions, so the user cannot see the clash in
// the configuration. The input must be protected from them in the same way as from the configured
// outputs.
TEST_F(ConfigChecksDeathTest, StatisticsFileThatIsTheInputIsRefused) {
  // The link gives the source a second name, that of a statistics file, while InputFile goes on
  // naming in.yuv.
  ASSERT_EQ(link("in.yuv", "data.txt"), 0);
  // An empty list is enough: the refusal comes with default settings, without any report being
  // switched on. The pattern is escaped so that dots match as dots, and the $ pins the message to
  // the end of the output.
  EXPECT_EXIT(configure_muted({}), ::testing::ExitedWithCode(status_of(500)),
              re_escape("The statistics file data.txt is the same file as InputFile in.yuv.\n") + "$");
}

// Devices are written to, not replaced; stat_frame.dat is written only with ReportFrameStats.
TEST_F(ConfigChecks, OutputsThatAreNotOneFileAreAccepted) {
  // Each row comes close to a refusal. /dev/null is one file under three settings, but a device.
  // SP_output_name names the input but SP_output is not set, so nothing would be written there;
  // the same name with SP_output=1 is in the refusal table. The names o.264 and o.264.yuv share
  // only their beginning.
  const std::vector<std::vector<std::string>> accepted = {
      {"OutputFile=/dev/null", "ReconFile=/dev/null", "LeakyBucketParamFile=/dev/null"},
      {"OutputFile=stat_frame.dat"},
      {"SP_output_name=in.yuv"},
      {"OutputFile=o.264", "ReconFile=o.264.yuv"},
  };
  for (const auto &assignments : accepted) {
    // Runs in this process, unlike the refusals. A configuration that is wrongly refused here
    // exits the whole test program instead of failing one row. The helper takes bare assignments,
    // without the -p switches.
    configure_quiet(assignments);
    // An open source shows that configuration got past the output checks and on to the input.
    EXPECT_GE(p_in, 0) << assignments[0];
    // Without this every row would leave its files open when the next one configures.
    close_files();
  }
}

// One configuration that must be accepted, with the values the checks should have computed from
// it.
struct Derived {
  const char *what;
  std::vector<std::string> set;
  // Runs right after configuration and reads the globals directly. An ASSERT inside it leaves only
  // this function, so the loop still closes the files and goes on to the next row.
  std::function<void()> check;
};

// Covers the values the checks fill in or correct. Where a row has a warning, it looks for its
// text too, since the user should learn that a setting was changed.
TEST_F(ConfigChecks, DerivedValues) {
  // 16x16 is a single macroblock, which keeps the files small: one 8-bit 4:2:0 picture takes 256 +
  // 2 * 64 = 384 bytes.
  write_source("in100.yuv", 16, 16, 100);
  // 7 pictures behind 100 bytes that belong to no picture; InputHeaderLength=100 tells the count
  // to leave them out.
  write_source("hdr.yuv", 16, 16, 7, 1, 1, 100);
  // Two bytes per sample make 768 bytes per picture. Counted with one byte per sample, the 6
  // pictures would come out as 12.
  write_source("deep.yuv", 16, 16, 6, 1, 2);
  // Luma alone, 256 bytes per picture. The row that uses it sets a chroma depth of 10, which must
  // not count: with two bytes per sample the 9 pictures would be taken for 4.
  write_source("mono.yuv", 16, 16, 9, 0, 1);
  // The rows depend on the four sources written above, and those with 16x16 sources must give
  // SourceWidth and SourceHeight too, because the defaults describe the QCIF file.
  const Derived cases[] = {
      {"defaults",
       {},
       [] {
         // The setting holds the number of bits less 4, so 0 gives 1 << 4 = 16 values of
         // frame_num.
         EXPECT_EQ(log2_max_frame_num_minus4, 0);
         EXPECT_EQ(MaxFrameNum, 16);
         // In the same way 2 stands for 6 bits, which is 64 order count values.
         EXPECT_EQ(log2_max_pic_order_cnt_lsb_minus4, 2);
         EXPECT_EQ(MaxPicOrderCntLsb, 64);
         // 176 and 144 are multiples of 16, so the coded frame needs no padding.
         EXPECT_EQ(img->crop_pad_right, 0);
         EXPECT_EQ(img->crop_pad_bottom, 0);
         // 4:2:0 halves both directions: 176 to 88 and 144 to 72.
         EXPECT_EQ(input->chroma_frame_width, 88);
         EXPECT_EQ(input->chroma_frame_height, 72);
         EXPECT_GE(p_in, 0);
         // No recon file is configured, and -1 marks that none is open.
         EXPECT_EQ(recon_fd, -1);
       }},
      {"frame rate 0 is 30", {"FrameRate=0"}, [] { EXPECT_DOUBLE_EQ(input->FrameRate, 30.0); }},
      {"frame_num for 100 pictures",
       {"InputFile=in100.yuv", "SourceWidth=16", "SourceHeight=16", "Log2MaxFNumMinus4=-1",
        "FramesToBeEncoded=100"},
       [] {
         // 100 takes 7 binary digits, since 64 <= 100 < 128; less 4 that leaves 3, and 1 << 7 =
         // 128. Log2MaxFNumMinus4=-1 asks for this derivation.
         EXPECT_EQ(log2_max_frame_num_minus4, 3);
         EXPECT_EQ(MaxFrameNum, 128);
       }},
      {"frame_num for the source's 100 pictures",
       {"InputFile=in100.yuv", "SourceWidth=16", "SourceHeight=16", "Log2MaxFNumMinus4=-1",
        "FramesToBeEncoded=-1"},
       [] {
         // The count of -1 must be replaced by the number of pictures in the source before the
         // size of frame_num is derived; the result then equals that of the row that names 100
         // itself.
         EXPECT_EQ(input->FramesToBeEncoded, 100);
         EXPECT_EQ(log2_max_frame_num_minus4, 3);
       }},
      {"frame_num for 10 pictures",
       {"Log2MaxFNumMinus4=-1", "FramesToBeEncoded=10"},
       [] { EXPECT_EQ(MaxFrameNum, 16); }},
      {"frame_num counts stored B pictures", // n = 9 * 2 - 1 = 17: 5 digits
       {"Log2MaxFNumMinus4=-1", "FramesToBeEncoded=9", "NumberBFrames=1", "FrameSkip=1",
        "BReferencePictures=1", "DirectModeType=1"},
       [] { EXPECT_EQ(log2_max_frame_num_minus4, 1); }},
      {"POC lsb for 10 pictures", // n = 19: 5 digits
       {"Log2MaxPOCLsbMinus4=-1", "FramesToBeEncoded=10"},
       [] {
         // The 5 digits less 4 give 1, and 1 << 5 = 32. Order counts go up by 2 per picture, so
         // they need one digit more than the pictures alone.
         EXPECT_EQ(log2_max_pic_order_cnt_lsb_minus4, 1);
         EXPECT_EQ(MaxPicOrderCntLsb, 32);
       }},
      {"POC lsb with frame skip", // n = 2 * 2 * 10 - 1 = 39: 6 digits
       {"Log2MaxPOCLsbMinus4=-1", "FramesToBeEncoded=10", "FrameSkip=1"},
       [] { EXPECT_EQ(log2_max_pic_order_cnt_lsb_minus4, 2); }},
      {"POC lsb just sufficient",
       {"Log2MaxPOCLsbMinus4=0", "FrameSkip=2"},
       [] { EXPECT_EQ(MaxPicOrderCntLsb, 16); }},
      {"count with frame skip",
       {"FramesToBeEncoded=-1", "FrameSkip=1"},
       [] { EXPECT_EQ(input->FramesToBeEncoded, 5); }},
      {"count from a start frame",
       {"FramesToBeEncoded=-1", "FrameSkip=1", "StartFrame=3"},
       [] { EXPECT_EQ(input->FramesToBeEncoded, 4); }},
      {"count after a header",
       {"InputFile=hdr.yuv", "SourceWidth=16", "SourceHeight=16", "FramesToBeEncoded=-1",
        "InputHeaderLength=100"},
       [] { EXPECT_EQ(input->FramesToBeEncoded, 7); }},
      {"count of a deep source",
       {"InputFile=deep.yuv", "SourceWidth=16", "SourceHeight=16", "FramesToBeEncoded=-1",
        "BitDepthChroma=10"},
       [] { EXPECT_EQ(input->FramesToBeEncoded, 6); }},
      {"4:0:0 counts only the luma depth",
       {"InputFile=mono.yuv", "SourceWidth=16", "SourceHeight=16", "FramesToBeEncoded=-1", "YUVFormat=0",
        "ProfileIDC=100", "BitDepthChroma=10"},
       [] {
         // Without chroma planes BitDepthChroma has no say in the sample size, so each picture is
         // 256 bytes and the file holds 9.
         EXPECT_EQ(input->FramesToBeEncoded, 9);
         // Both chroma sizes must be 0 for 4:0:0, not the size some other format would give.
         EXPECT_EQ(input->chroma_frame_width, 0);
         EXPECT_EQ(input->chroma_frame_height, 0);
       }},
      {"4:2:2 chroma size",
       {"YUVFormat=2", "ProfileIDC=122"},
       [] {
         // 4:2:2 halves the width but keeps all 144 lines.
         EXPECT_EQ(input->chroma_frame_width, 88);
         EXPECT_EQ(input->chroma_frame_height, 144);
       }},
      {"4:4:4 chroma size and MC buffer",
       {"YUVFormat=3", "ProfileIDC=244"},
       [] {
         EXPECT_EQ(input->chroma_frame_width, 176);
         EXPECT_EQ(input->chroma_frame_height, 144);
         // The row does not ask for it: 4:4:4 turns the buffer on by itself.
         EXPECT_EQ(input->ChromaMCBuffer, 1);
       }},
      {"cropping",
       {"SourceWidth=180"},
       [] {
         // 180 is rounded up to the next multiple of 16, which is 192, and the 12 added columns
         // are recorded so that they can be cropped again.
         EXPECT_EQ(img->crop_pad_right, 12);
         EXPECT_EQ(img->crop_pad_bottom, 0);
         // The warning gives the coded size, not the source size, and goes to stderr.
         EXPECT_NE(ConfigScratch::last_stderr_.find(
                       "Warning: Automatic cropping activated: Coded frame Size: 192x144\n"),
                   std::string::npos);
       }},
      {"interlaced cropping",
       {"PicInterlace=1", "DirectInferenceFlag=0", "ProfileIDC=77"},
       [] {
         // Interlaced coding needs a height that is a multiple of 32, so that each field is whole
         // macroblocks high. 144 becomes 160, whereas in frame coding it needs no padding.
         EXPECT_EQ(img->crop_pad_bottom, 16);
         // The configured 0 is overridden rather than refused. The row uses profile 77, because
         // Extended profile refuses a 0.
         EXPECT_EQ(input->DirectInferenceFlag, 1);
         // This warning is printed on stdout, unlike the cropping one, so the test searches the
         // other captured stream.
         EXPECT_NE(ConfigScratch::last_stdout_.find(
                       "\nWarning: DirectInferenceFlag set to 1 due to interlace coding."),
                   std::string::npos);
       }},
      {"level 3 sets direct inference",
       {"DirectInferenceFlag=0", "ProfileIDC=77", "LevelIDC=30"},
       [] { EXPECT_EQ(input->DirectInferenceFlag, 1); }},
      {"MBAFF slice of odd length",
       {"MbInterlace=1", "RDOptimization=1", "SliceMode=1", "SliceArgument=5"},
       [] {
         // MBAFF codes macroblocks in pairs, so an odd slice length is rounded down to an even
         // one: 5 becomes 4. The next row shows the exception, where 1 goes up to 2 because 0
         // would leave the slice empty.
         EXPECT_EQ(input->SliceArgument, 4);
         EXPECT_NE(ConfigScratch::last_stderr_.find(
                       "Warning: slice border within macroblock pair. Using 4 MBs per slice.\n"),
                   std::string::npos);
       }},
      {"MBAFF slice of one macroblock",
       {"MbInterlace=1", "RDOptimization=1", "SliceMode=1", "SliceArgument=1"},
       [] { EXPECT_EQ(input->SliceArgument, 2); }},
      {"box-out map with two groups",
       {"num_slice_groups_minus1=3", "slice_group_map_type=4"},
       [] { EXPECT_EQ(input->num_slice_groups_minus1, 1); }},
      {"box-out growing by the whole picture at once",
       {"num_slice_groups_minus1=1", "slice_group_map_type=4", "slice_group_change_rate_minus1=98"},
       [] { EXPECT_EQ(input->slice_group_change_rate_minus1, 98); }},
      {"99 slices of one macroblock",
       {"SliceMode=1", "SliceArgument=1"},
       [] { EXPECT_EQ(input->SliceArgument, 1); }},
      {"99 slices on CIF",
       {"SourceWidth=352", "SourceHeight=288", "SliceMode=1", "SliceArgument=4"},
       [] { EXPECT_EQ(input->SliceArgument, 4); }},
      {"basic unit stays macroblocks per unit",
       {"RateControlEnable=1", "BasicUnit=11"},
       [] { EXPECT_EQ(input->BasicUnit, 11); }},
      {"open GOP reorders", {"EnableOpenGOP=1"}, [] { EXPECT_EQ(input->ReferenceReorder, 1); }},
      {"EPZS grid", {"EPZSSubPelGrid=1"}, [] { EXPECT_EQ(input->epzs_grid_shift, 2); }},
      {"chroma ME off for 4:0:0",
       {"YUVFormat=0", "ProfileIDC=100", "ChromaMEEnable=1", "ChromaMCBuffer=1"},
       [] { EXPECT_EQ(input->ChromaMEEnable, 0); }},
      {"fast chroma intra off",
       {"ChromaIntraDisable=1", "FastCrIntraDecision=1"},
       [] { EXPECT_EQ(input->FastCrIntraDecision, 0); }},
      {"separate planes only in 4:4:4",
       {"SeparateColourPlane=1"},
       [] { EXPECT_EQ(input->SeparateColourPlane, 0); }},
      {"profile 44 is intra only",
       {"ProfileIDC=44", "IDRPeriod=1", "IntraPeriod=1"},
       [] {
         // Choosing profile 44 switches the intra profile on without the setting being given. The
         // two periods still have to be configured, or the intra profile's own checks refuse the
         // run.
         EXPECT_EQ(input->IntraProfile, 1);
         // Intra pictures predict from no other picture, so no reference frames are kept. Outside
         // an intra profile a count of 0 is refused.
         EXPECT_EQ(input->NumberReferenceFrames, 0);
       }},
      {"error-robust decision in intra profile",
       std::vector<std::string>{"RDOptimization=3", "NumberOfDecoders=1"} + kIntra100,
       [] { EXPECT_EQ(input->NumberReferenceFrames, 0); }},
      {"error-robust decision with a decoder",
       {"RDOptimization=3", "NumberOfDecoders=1"},
       [] { EXPECT_EQ(input->RDOptimization, 3); }},
      {"level 2.1 holds CIF",
       {"SourceWidth=352", "SourceHeight=288"},
       [] { EXPECT_EQ(input->LevelIDC, 21); }},
      {"recon file created",
       {"ReconFile=rec.yuv"},
       [] {
         // The file is created during configuration, so a path that cannot be written is found
         // before any picture is coded.
         EXPECT_GE(recon_fd, 0);
         struct stat st;
         // An ASSERT, because the fields of st read below are not filled in when stat fails.
         ASSERT_EQ(stat("rec.yuv", &st), 0);
         // It exists but is still empty: configuration opens it and writes nothing.
         EXPECT_EQ(st.st_size, 0);
         EXPECT_EQ(st.st_mode & 0077, 0u); // readable and writable by the user only
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Configures again for each row in the same process. The expected values hold only if settings
    // of the previous row, such as YUVFormat or ProfileIDC, are back at their defaults.
    configure_quiet(c.set);
    // Has to come before the files are closed, since some rows expect p_in or recon_fd to be an
    // open descriptor.
    c.check();
    close_files();
  }
}

// Three tables describe the same block types: sizes in units of 4 samples, sizes in samples, and
// the way back from a size to its type. A change to one of them has to be carried into the other
// two.
TEST_F(ConfigChecks, BlockSizeTablesAgree) {
  configure_quiet({});
  // Type 0 is left out because it is as wide as a whole macroblock and the way back can name only
  // one type per size.
  for (int t = 1; t < 8; ++t) {
    const int w = input->block_size_4x4[t][0], h = input->block_size_4x4[t][1];
    EXPECT_EQ(input->block_size_pels[t][0], 4 * w);
    EXPECT_EQ(input->block_size_pels[t][1], 4 * h);
    // Sizes run from 1 to 4 units, so the index is the size less 1. A 16x8 block is 4 by 2 units,
    // and entry [3][1] must be 2; an 8x16 block is 2 by 4, and entry [1][3] must be 3.
    EXPECT_EQ(input->block_type_by_size[w - 1][h - 1], t);
  }
  // The loop compares the tables only with each other and would also pass if they shared a
  // mistake, such as width and height swapped throughout. These fixed sizes tie them to real
  // values.
  EXPECT_EQ(input->block_size_pels[0][0], 16);
  EXPECT_EQ(input->block_size_pels[1][1], 16);
  EXPECT_EQ(input->block_size_pels[2][1], 8); // 16x8
  EXPECT_EQ(input->block_size_pels[3][0], 8); // 8x16
}

} // namespace
} // namespace quelvo
