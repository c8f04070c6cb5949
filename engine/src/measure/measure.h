#pragma once
// The analysis filter pass of vl-analysis and the reading of its result file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vl {

struct EngineRunContext;

// One analysed frame, condensed from the filter's local motion fields.
struct AnalysisFrame {
  uint64_t state = 0;  // 1: measured (or copied from a measured frame); 0: zero-filled
  double fields = 0;
  double gridCoverage = 0;
  double fieldDeviation = 0;
  double regionSpread = 0;
  double edgeRadial = 0;
  double sideAgreement = 0;
  double motionX = 0;
  double motionY = 0;
  double zoom = 0;
  double rotation = 0;
};

// One local motion field as the result file lists it (analysis pixels).
struct MotionField {
  double motion_x = 0;
  double motion_y = 0;
  double pos_x = 0;
  double pos_y = 0;
};

// Frame numbers at or above this end the parse of a result file unless the caller gives a
// tighter limit (a damaged file must not make the list grow without bound).
constexpr size_t kDefaultMaxResultFrames = 1000000;

// What one decoding run of vl-analysis needs: the program, the analysis rate as rational
// text, the process id and the input arguments that open the clip.
struct DecodeSetup {
  std::string program;
  std::string rate_text;
  unsigned pid = 0;
  std::vector<std::string> input_args;
};

// The analysis pass with an explicit setup (the form the run-context variant uses).
Result<double> run_analysis_pass(const DecodeSetup& setup, const std::string& dest,
                                 bool normalise, bool level, double source_width,
                                 double analysis_width);
// Copies a finished result file to its destination, created exclusively (no links followed).
Status copy_result_file(const std::string& from, const std::string& to);

// Runs the analysis filter over a clip and copies its result file to `dest`.
// Returns the effective analysis width.
Result<double> run_analysis_tool(EngineRunContext& ctx, const std::string& clip,
                                 const std::string& dest, bool normalise, bool level,
                                 double source_width, double analysis_width);

// Reads a result file (binary block layout or the filter's text form) of frames W x H.
// Frame numbers at or above `max_frames` count as damage and end the parse.
Result<std::vector<AnalysisFrame>> parse_analysis_result(
    const std::string& path, double W, double H, size_t max_frames = kDefaultMaxResultFrames);
// The same over bytes already read.
Result<std::vector<AnalysisFrame>> parse_analysis_bytes(
    std::string_view bytes, double W, double H, size_t max_frames = kDefaultMaxResultFrames);
// Condenses one frame's fields (never empty) into a record with state 1.
AnalysisFrame evaluate_frame(const std::vector<MotionField>& fields, double W, double H);

// The decoder input arguments that open a clip for `program` (automatic rotation, "-i").
Result<std::vector<std::string>> clip_input_args(EngineRunContext& ctx, const std::string& clip,
                                                 const std::string& program);
// The last n lines of a tool's error text, stored words masked, joined by spaces.
std::string tool_error_text(const std::string& text, size_t n);

// The text with the stored words of tool messages masked.
std::string mask_tool_words(const std::string& text);

// The .vlm cache form of a record list.
std::string encode_vlm(const std::vector<AnalysisFrame>& frames);
// The records of a .vlm file, or nothing when the bytes cannot have been written by encode_vlm:
// another signature or length, a state byte other than 0 or 1, a value no measurement gives.
std::optional<std::vector<AnalysisFrame>> decode_vlm(std::string_view bytes);
// Every value of the record is finite and within what a measurement can produce.
bool frame_values_plausible(const AnalysisFrame& f);

// $TMPDIR without trailing "/", or "/tmp".
std::string temp_dir();
// Every ' becomes '\'' so the text can stand inside single quotes of a filter option.
std::string escape_filter_quote(std::string_view text);

// The restored texts of the analysis pass.
std::string analysis_filter_name();            // the filter the build check looks for
std::string analysis_filter_head();            // filter and fixed options, before the level
std::string analysis_result_option();          // the option that names the result path
std::string analysis_result_extension();       // 4 characters, with the dot
std::string analysis_temp_prefix();            // 7 characters
std::string arc_filter_head();                 // filter, fixed options and result option
std::string analysis_binary_signature();       // 3 bytes opening the block layout

// A fresh temporary result path in the engine's private temporary folder, created
// exclusively (empty) so nobody else can own the name.
Result<std::string> make_result_temp(unsigned pid);
// The same with another name prefix: "{prefix}{pid}_{8 hex}{result extension}".
Result<std::string> make_result_temp(const std::string& prefix, unsigned pid);
// The randomised 32-bit value used in temporary result names.
uint32_t temp_name_value(unsigned pid);

}  // namespace vl
