#include "setup/options.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/jsnum.h"
#include "base/text.h"
#include "base/utf8.h"

namespace vl {

namespace {

constexpr std::array<std::string_view, 23> kValueOptions = {
    "--out",         "--report",      "--analysis-width", "--conform-fps",
    "--fps",         "--analysis-fps", "--moments",       "--pick",
    "--color-tag",   "--ramp",        "--speed",          "--bar",
    "--play-stride", "--relative-dir", "--full-fingerprint-sha256",
    "--auto",        "--maxscore",    "--floor",          "--barmax",
    "--dirweight",   "--moment-min",  "--moment-min-src", "--moment-label"};

bool is_value_option(std::string_view arg) {
  return std::find(kValueOptions.begin(), kValueOptions.end(), arg) != kValueOptions.end();
}

bool starts_with_dashes(std::string_view arg) { return arg.size() >= 2 && arg.substr(0, 2) == "--"; }

std::vector<std::string> collect_inputs(const std::vector<std::string>& args) {
  std::vector<std::string> inputs;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!starts_with_dashes(a)) {
      inputs.push_back(a);
    } else if (is_value_option(a)) {
      ++i;  // its value is never an input
    }
  }
  return inputs;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `--moments`: "all", else a signed digit run (saturating), at least 1.
MomentCount parse_moments(std::string_view text) {
  MomentCount m;
  if (text == "all") {
    m.all = true;
    return m;
  }
  std::string_view rest = trim_js_space_start(text);
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  uint64_t value = 0;
  bool any = false;
  for (char c : rest) {
    if (c < '0' || c > '9') break;
    any = true;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      value = std::numeric_limits<uint64_t>::max();  // saturate
    } else {
      value = value * 10 + digit;
    }
  }
  m.count = (!any || value == 0 || negative) ? 1 : value;
  return m;
}

}  // namespace

const std::vector<FrameRate>& standard_frame_rates() {
  static const std::vector<FrameRate> rates = {
      {"23.976", "24000/1001", 24000, 1001, 24, true}, {"24", "24", 24, 1, 24, false},
      {"25", "25", 25, 1, 25, false},                  {"29.97", "30000/1001", 30000, 1001, 30, true},
      {"30", "30", 30, 1, 30, false},                  {"50", "50", 50, 1, 50, false},
      {"59.94", "60000/1001", 60000, 1001, 60, true},  {"60", "60", 60, 1, 60, false},
  };
  return rates;
}

const FrameRate& frame_rate_25() {
  static const FrameRate r{"25", "25", 25, 1, 25, false};
  return r;
}

std::string frame_rate_list_text() {
  std::vector<std::string> names;
  for (const auto& r : standard_frame_rates()) names.push_back(r.text);
  return join_texts(names, ", ");
}

const std::vector<std::string>& easing_names() {
  static const std::vector<std::string> names = {"easein", "easeout", "middle", "easeinout"};
  return names;
}
std::string default_speed() { return "fast"; }

std::string report_relative_name(std::string_view value) {
  std::string joined = join_texts(split_parts(value, '/', '\\'), "/");
  return joined.empty() ? std::string("report.csv") : joined;
}

std::optional<std::string> find_flag_value(const std::vector<std::string>& args, std::string_view name) {
  std::string flag = "--" + std::string(name);
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

double parse_number_flag(std::string_view text) { return parse_decimal(text); }

double parse_number_option(const std::vector<std::string>& args, std::string_view name,
                           std::string_view default_text) {
  auto v = find_flag_value(args, name);
  return parse_decimal(v ? std::string_view(*v) : default_text);
}

std::optional<uint8_t> parse_preset(std::string_view text) {
  static const std::array<std::string_view, 4> names = {"smooth", "moderate", "action", "shaky"};
  std::string lower(text);
  for (auto& c : lower) c = ascii_lower(c);
  for (size_t i = 0; i < names.size(); ++i)
    if (lower == names[i]) return static_cast<uint8_t>(i);
  return std::nullopt;
}

std::string preset_name(uint8_t preset) {
  static const std::array<const char*, 4> names = {"smooth", "moderate", "action", "shaky"};
  return preset < names.size() ? names[preset] : "";
}

ParsedRate parse_frame_rate(const std::optional<std::string>& text) {
  ParsedRate out;
  if (!text) return out;
  const auto& rates = standard_frame_rates();
  struct Exact {
    std::string_view text;
    size_t index;
  };
  static const std::array<Exact, 11> exact = {{{"24", 1},
                                               {"25", 2},
                                               {"30", 4},
                                               {"50", 5},
                                               {"60", 7},
                                               {"29.97", 3},
                                               {"59.94", 6},
                                               {"23.976", 0},
                                               {"24000/1001", 0},
                                               {"30000/1001", 3},
                                               {"60000/1001", 6}}};
  for (const auto& e : exact) {
    if (*text == e.text) {
      out.state = RateParse::Valid;
      out.rate = rates[e.index];
      return out;
    }
  }
  double v = parse_js_number(*text);
  out.state = RateParse::Invalid;
  if (!std::isfinite(v)) return out;
  for (const auto& r : rates) {
    if (std::fabs(r.fps() - v) <= 0.02) {
      out.state = RateParse::Valid;
      out.rate = r;
      return out;
    }
  }
  return out;
}

TimelineTarget timeline_target(const EngineOptions& options, double source_fps, double analysis_rate) {
  if (options.momentMinSrc) return {*options.momentMinSrc, "of source"};
  double target = source_fps > 0 ? analysis_rate * options.momentMin / source_fps : options.momentMin;
  return {target, "= " + format_js_fixed(options.momentMin, 1) + "s on the timeline"};
}

namespace {

using Args = std::vector<std::string>;

Status parse_analysis_width(const Args& args, EngineOptions& o) {
  auto w = find_flag_value(args, "analysis-width");
  std::string text = w ? *w : "1280";
  if (text != "1280" && text != "1920") return err("--analysis-width must be 1280 or 1920");
  o.analysisWidth = text == "1280" ? 1280 : 1920;
  return {};
}

// The conform rate (--conform-fps, or the legacy --fps; 25 when neither is given) and the
// analysis rate, kept only where it differs from the conform rate.
Status parse_rates(const Args& args, const std::string& rate_list, EngineOptions& o) {
  ParsedRate c = parse_frame_rate(find_flag_value(args, "conform-fps"));
  ParsedRate f = parse_frame_rate(find_flag_value(args, "fps"));
  const std::string fps_msg = "--fps must name one of the supported conform rates: " + rate_list;
  if (c.state == RateParse::Invalid) return err("--conform-fps must be one of: " + rate_list);
  if (c.state == RateParse::Absent) {
    if (f.state == RateParse::Invalid) return err(fps_msg);
    o.conformRate = f.state == RateParse::Absent ? frame_rate_25() : f.rate;
  } else {
    if (f.state == RateParse::Invalid) return err(fps_msg);
    if (f.state == RateParse::Valid && f.rate.text != c.rate.text)
      return err("--conform-fps and legacy --fps disagree; specify only one conform target");
    o.conformRate = c.rate;
  }
  o.conformIs25 = o.conformRate.text == "25";
  ParsedRate a = parse_frame_rate(find_flag_value(args, "analysis-fps"));
  if (a.state == RateParse::Invalid) return err("--analysis-fps must be one of: " + rate_list);
  if (a.state == RateParse::Valid && a.rate.text != o.conformRate.text) o.analysisRate = a.rate;
  return {};
}

// The pick is silently absent unless both ends are finite and out > in.
void parse_pick(const Args& args, EngineOptions& o) {
  auto p = find_flag_value(args, "pick");
  if (!p) return;
  auto parts = split_at(*p, ',');
  double in = parse_js_number(parts[0]);
  double out = parts.size() > 1 ? parse_js_number(parts[1]) : std::nan("");
  if (std::isfinite(in) && std::isfinite(out) && out > in) o.pick = std::make_pair(in, out);
}

Status parse_ramp_kinds(const Args& args, EngineOptions& o) {
  auto r = find_flag_value(args, "ramp");
  if (!r) return {};
  if (*r == "all") {
    o.ramps = easing_names();
    return {};
  }
  for (auto part : split_at(*r, ',')) {
    std::string_view name = trim_js_space(part);
    if (name.empty()) continue;
    const auto& names = easing_names();
    if (std::find(names.begin(), names.end(), name) == names.end())
      return err("--ramp must be one of: " + join_texts(easing_names(), ", ") + ", all");
    o.ramps.emplace_back(name);
  }
  return {};
}

Status parse_speed(const Args& args, EngineOptions& o) {
  auto s = find_flag_value(args, "speed");
  std::string speed = s ? *s : default_speed();
  if (speed == "slow") {
    o.speedFactor = 2.0;
  } else if (speed == "medium") {
    o.speedFactor = 1.5;
  } else if (speed == "fast") {
    o.speedFactor = 1.0;
  } else {
    return err("--speed must be slow, medium or fast");
  }
  o.speed = speed;
  return {};
}

// The bar length and the play stride (0 or unreadable: 1).
Status parse_bar_and_stride(const Args& args, EngineOptions& o) {
  if (auto b = find_flag_value(args, "bar")) {
    double v = parse_number_flag(*b);
    if (!(v >= 0.5 && v <= 16)) return err("--bar must be a bar length between 0.5 and 16 seconds");
    o.bar = v;
  }
  double v = parse_number_option(args, "play-stride", "1");
  if (v == 0 || std::isnan(v)) v = 1;
  if (!(v >= 1 && v <= 32)) return err("--play-stride must be between 1 and 32");
  o.playStride = v;
  return {};
}

// A full fingerprint is kept, in lower case, only when it is 64 hex digits.
void parse_full_fingerprint(const Args& args, EngineOptions& o) {
  auto f = find_flag_value(args, "full-fingerprint-sha256");
  if (!f || f->size() != 64 || !std::all_of(f->begin(), f->end(), is_ascii_hex)) return;
  o.fullFingerprintSha256 = *f;
  for (auto& c : o.fullFingerprintSha256) c = ascii_lower(c);
}

// The Auto presets: a comma list, each once, in preset order.
Status parse_auto_presets(const Args& args, EngineOptions& o) {
  auto a = find_flag_value(args, "auto");
  if (!a) return {};
  const std::string msg = "--auto takes a comma list of: smooth, moderate, action, shaky";
  std::vector<uint8_t> presets;
  for (auto part : split_at(*a, ',')) {
    std::string_view name = trim_unicode_space(part);
    if (name.empty()) continue;
    auto p = parse_preset(name);
    if (!p) return err(msg);
    if (std::find(presets.begin(), presets.end(), *p) == presets.end()) presets.push_back(*p);
  }
  if (presets.empty()) return err(msg);
  std::sort(presets.begin(), presets.end());
  o.autoPresets = presets;
  return {};
}

// The score numbers (no range check) and the moment minimums.
void parse_score_numbers(const Args& args, EngineOptions& o) {
  o.maxScore = parse_number_option(args, "maxscore", "4");
  o.floor = parse_number_option(args, "floor", "1.0");
  o.barMax = parse_number_option(args, "barmax", "2.5");
  o.dirWeight = parse_number_option(args, "dirweight", "1.0");
  double min = parse_number_option(args, "moment-min", "2");
  o.momentMin = min > 0 ? std::min(std::max(min, 0.5), 5.0) : 2;
  double min_src = parse_number_option(args, "moment-min-src", "0");
  if (min_src > 0) o.momentMinSrc = std::min(min_src, 30.0);
}

void parse_switches(const Args& args, EngineOptions& o) {
  o.keepWeakMoments = has_flag(args, "--keep-weak-moments");
  o.noFalseStart = has_flag(args, "--no-false-start");
  o.flashFilter = has_flag(args, "--flash-filter");
  o.keepShort = has_flag(args, "--keep-short");
  o.endBlank = has_flag(args, "--end-blank");
  o.drone = has_flag(args, "--drone");
  o.noExtras = has_flag(args, "--no-extras");
  o.rampAsIs = has_flag(args, "--ramp-as-is");
  o.dryRun = has_flag(args, "--dry-run");
  o.json = has_flag(args, "--json");
  o.skipPtc = has_flag(args, "--skip-ptc");
  o.qc = has_flag(args, "--qc");
  o.trimsOnly = has_flag(args, "--trims-only");
  o.rampsOnly = has_flag(args, "--ramps-only");
  o.sourceCodec = has_flag(args, "--source-codec");
  o.reverse = has_flag(args, "--reverse");
  if (has_flag(args, "--stabilize")) {
    o.stabilize = "all";
  } else if (has_flag(args, "--stabilize-auto")) {
    o.stabilize = "auto";
  }
}

// The moment label: its first two ASCII letters, in upper case.
void parse_moment_label(const Args& args, EngineOptions& o) {
  auto l = find_flag_value(args, "moment-label");
  if (!l) return;
  for (char c : *l) {
    if (o.momentLabel.size() == 2) break;
    if (c >= 'a' && c <= 'z') o.momentLabel += static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') o.momentLabel += c;
  }
}

}  // namespace

Result<EngineOptions> parse_engine_options(const std::vector<std::string>& args) {
  EngineOptions o;
  o.args = args;
  const std::string rate_list = frame_rate_list_text();
  if (Status width = parse_analysis_width(args, o); !width) return err(width.error());
  o.inputs = collect_inputs(args);
  if (Status rates = parse_rates(args, rate_list, o); !rates) return err(rates.error());
  auto m = find_flag_value(args, "moments");
  o.moments = parse_moments(m ? std::string_view(*m) : std::string_view("1"));
  parse_pick(args, o);
  if (auto c = find_flag_value(args, "color-tag")) {
    if (*c != "rec709") return err("--color-tag supports: rec709");
    o.colorTagRec709 = true;
  }
  if (Status ramps = parse_ramp_kinds(args, o); !ramps) return err(ramps.error());
  if (Status speed = parse_speed(args, o); !speed) return err(speed.error());
  if (Status pace = parse_bar_and_stride(args, o); !pace) return err(pace.error());
  // The relative folder: never absolute, never climbing.
  if (auto r = find_flag_value(args, "relative-dir")) o.relativeDir = join_texts(split_parts(*r, '/', '\\'), "/");
  parse_full_fingerprint(args, o);
  if (Status presets = parse_auto_presets(args, o); !presets) return err(presets.error());
  o.outDir = find_flag_value(args, "out");
  parse_score_numbers(args, o);
  parse_switches(args, o);
  parse_moment_label(args, o);
  // The report lives below the data folder: its value never climbs out of it.
  if (auto r = find_flag_value(args, "report")) o.report = report_relative_name(*r);
  return o;
}

}  // namespace vl
