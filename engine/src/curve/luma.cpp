#include "curve/luma.h"

#include <cmath>

#include "media/cache.h"
#include "setup/context.h"
#include "media/ffmpeg.h"
#include "base/json.h"
#include "base/jsnum.h"
#include "base/text.h"
#include "base/utf8.h"

namespace vl {

namespace {

// Rows are about 50 bytes: room for hours of all-intra footage, far below what would stall a run.
constexpr uint64_t kLumaCacheCap = 8ull << 20;

// The number written directly behind `marker` in the line (digits and dots only).
std::optional<double> number_after(std::string_view line, std::string_view marker) {
  size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  size_t from = at + marker.size(), to = from;
  while (to < line.size() && ((line[to] >= '0' && line[to] <= '9') || line[to] == '.')) ++to;
  if (to == from) return std::nullopt;
  return parse_decimal(line.substr(from, to - from));
}

}  // namespace

std::vector<LumaKeyframe> parse_luma_output(std::string_view text) {
  static const char* const kKeys[5] = {"YMIN", "YLOW", "YAVG", "YHIGH", "YMAX"};
  std::vector<LumaKeyframe> rows;
  bool open = false;
  double time = 0;
  std::optional<double> values[5];  // in kKeys order
  for (std::string_view line : split_at(text, '\n')) {
    if (auto t = number_after(line, "pts_time:")) {
      open = true;
      time = *t;
      for (auto& v : values) v.reset();
    }
    if (!open) continue;
    for (int k = 0; k < 5; ++k)
      if (auto v = number_after(line, std::string("signalstats.") + kKeys[k] + "=")) values[k] = v;
    if (line.find("signalstats.YMAX=") != std::string_view::npos && values[2] && std::isfinite(*values[2])) {
      rows.push_back(LumaKeyframe{time, values[2], values[3], values[4], values[1], values[0]});
      open = false;
    }
  }
  return rows;
}

namespace {

Result<std::vector<std::string>> luma_args(EngineRunContext& ctx, const std::string& source) {
  Result<std::vector<std::string>> input = run_ffmpeg(ctx, source, ctx.analysis_program);
  if (!input) return err(input.error());
  // Keyframes only, each decoded on its own: one decoding thread does it without the start-up
  // and hand-over cost of a thread pool, beside the clip's main decode.
  std::vector<std::string> args = {"-hide_banner", "-threads", "1", "-skip_frame", "nokey"};
  args.insert(args.end(), input->begin(), input->end());
  for (const char* a : {"-vf", "scale=64:36,format=yuv420p,signalstats,metadata=print:file=-", "-an", "-f",
                        "null", "-"})
    args.emplace_back(a);
  return args;
}

// The run started ahead for one source, while its LumaAhead lives (one clip at a time).
LumaAhead* g_ahead = nullptr;

}  // namespace

LumaAhead::LumaAhead(EngineRunContext& ctx, const std::string& source, const std::string& cacheDir,
                     bool cachesOff)
    : source_(source) {
  if (g_ahead != nullptr) return;
  // Only a measurement the guards will ask for: a cache file they can read makes it needless.
  if (!cachesOff && !cacheDir.empty()) {
    if (Result<FileStamp> stamp = file_stamp(source)) {
      const std::string path = cache_file_path(
          cacheDir, cache_key_hash(file_stamp_key(*stamp) + "|luma-v1"), ".luma.json");
      if (std::optional<std::string> text = read_cache_file(path))
        if (luma_rows_from_json(*text)) return;
    }
  }
  // Arguments that cannot be built are left to the guards' own run, which reports them.
  Result<std::vector<std::string>> args = luma_args(ctx, source);
  if (!args) return;
  run_.emplace([program = ctx.analysis_program, a = std::move(*args)] { return run_tool(program, a); });
  g_ahead = this;
}

LumaAhead::~LumaAhead() {
  if (g_ahead == this) g_ahead = nullptr;
}

std::optional<Result<ToolOutput>> LumaAhead::take(const std::string& source) {
  LumaAhead* ahead = g_ahead;
  if (ahead == nullptr || ahead->source_ != source) return std::nullopt;
  g_ahead = nullptr;
  return ahead->run_->take();
}

Result<std::vector<LumaKeyframe>> luma_keyframes(EngineRunContext& ctx, const std::string& source) {
  std::optional<Result<ToolOutput>> ahead = LumaAhead::take(source);
  Result<ToolOutput> run = err("");
  if (ahead) {
    run = std::move(*ahead);
  } else {
    Result<std::vector<std::string>> args = luma_args(ctx, source);
    if (!args) return err(args.error());
    run = run_tool(ctx.analysis_program, *args);
  }
  if (!run) return err(run.error());
  if (!run->success()) return std::vector<LumaKeyframe>{};
  return parse_luma_output(utf8_lossy(run->stdout_bytes + run->stderr_bytes));
}

std::string luma_rows_json(const std::vector<LumaKeyframe>& rows) {
  JsonValue all = JsonValue::array();
  for (const LumaKeyframe& row : rows) {
    JsonValue r = JsonValue::array();
    for (const std::optional<double>& v : row) r.items.push_back(v ? JsonValue::of(*v) : JsonValue::null());
    all.items.push_back(std::move(r));
  }
  return to_json_text(all);
}

std::optional<std::vector<LumaKeyframe>> luma_rows_from_json(std::string_view text) {
  Result<JsonValue> parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<LumaKeyframe> rows;
  for (const JsonValue& item : parsed->items) {
    LumaKeyframe row;
    if (item.is_array())
      for (const JsonValue& v : item.items) row.push_back(v.is_number() ? std::optional<double>(v.number) : std::nullopt);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<LumaKeyframe>> cached_luma_rows(EngineRunContext& ctx, const std::string& source,
                                                   const std::string& cacheDir, bool cachesOff) {
  // Without a cache folder nothing is cached (an empty folder name would mean the current one).
  if (cachesOff || cacheDir.empty()) return luma_keyframes(ctx, source);
  Result<FileStamp> stamp = file_stamp(source);
  if (!stamp) return luma_keyframes(ctx, source);
  const std::string path =
      cache_file_path(cacheDir, cache_key_hash(file_stamp_key(*stamp) + "|luma-v1"), ".luma.json");
  if (std::optional<std::string> text = read_cache_file(path, kLumaCacheCap))
    if (std::optional<std::vector<LumaKeyframe>> rows = luma_rows_from_json(*text)) return *rows;
  Result<std::vector<LumaKeyframe>> rows = luma_keyframes(ctx, source);
  if (!rows) return rows;
  (void)write_atomic(path, luma_rows_json(*rows));  // a failed write only costs a later measurement
  return rows;
}

}  // namespace vl
