#pragma once
// Runs of the FFmpeg programs for renders: input arguments, encodes with one software retry,
// short failure excerpts, and piped renders (decoders feeding one encoder).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/result.h"

namespace vl {

struct EngineRunContext;

// Per program path: whether its major version is above 6 (learned once per process).
using ToolVersionMemo = std::map<std::string, bool>;

// The notice printed when a hardware encode is retried in software.
inline constexpr std::string_view kSoftwareRetryNotice =
    "   \xE2\x9A\xA0 VideoToolbox encode unavailable \xE2\x80\x94 retrying with software codec";

// Input arguments that open `source` with `tool`: "-autorotate" "-i" source for a major
// version above 6, else "-autorotate" "1" "-i" source. Asks the tool for its version once.
Result<std::vector<std::string>> run_ffmpeg(EngineRunContext& ctx, const std::string& source,
                                            const std::string& tool);
Result<std::vector<std::string>> input_args_with(ToolVersionMemo& memo, const std::string& source,
                                                 const std::string& tool);

// Runs the encoder tool; a failed VideoToolbox encode is retried once with the software
// equivalent, adding the retry notice to `notices`.
Result<ToolOutput> run_encode(EngineRunContext& ctx, const std::vector<std::string>& args);
Result<ToolOutput> run_encode_with(const std::string& encoder, std::vector<std::string>& notices,
                                   const std::vector<std::string>& args);

// The last n line-feed pieces of a tool's (decoded) standard error, joined with blanks,
// stored words masked.
std::string tool_error_excerpt(std::string_view text, size_t n);
// Replaces the stored words (ASCII case folded, anywhere in the text) by "[helper]".
std::string mask_stored_words(std::string_view text);

// Outcome of a piped render: the encoder's status and standard error, or a message.
struct PipeRun {
  int exit_code = 0;  // a signalled encoder counts as 1
  std::string stderr_text;
};

// Starts one encoder reading raw frames on its standard input, then runs each decoder in
// turn with its standard output on that pipe. A decoder failure stops the loop and kills the
// encoder ("part failed: {}" unless the encoder failed by itself).
Result<PipeRun> run_pipe_pair(const std::string& tool,
                              const std::vector<std::vector<std::string>>& decoders,
                              const std::vector<std::string>& encoder);

// "eq(n,i+offset)" for every index, joined with "+".
std::string frame_select_expr(const std::vector<uint32_t>& indices, int64_t offset);

// At most the first 140 UTF-16 code units of the text.
std::string truncate_utf16(std::string_view text);

}  // namespace vl
