/*
 * Turns the text of an FCP7 xmeml document into an ordered list of source windows in seconds,
 * together with a tally of the clip items it could not use. The text becomes a tree first; a walk
 * over that tree indexes the file and clip definitions that carry an id, and this must finish
 * before clip items are resolved, because an item may only refer to media described elsewhere. A
 * clip item ends either as a found clip or as a recorded skip with a reason, so one bad item does
 * not fail the import. File lookups and media probes are cached for the length of one walk. Last,
 * windows repeated across sequences are dropped, the rest are sorted by timeline position, and
 * moment letters are given out in that order.
 */
#include "timeline/xmeml_reader.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.h"
#include "jobfiles/relink_rewrite.h"
#include "core/unicode_text.h"
#include "core/media_tool.h"
#include "core/paths.h"
#include "core/xml_pull.h"

namespace vl {

namespace {

// Bounds the depth of the tree, and with it the recursion of the lookups that descend through it,
// such as find_descendant and collect_sequences.
constexpr size_t kMaxOpenElements = 512;
constexpr size_t kProbeStdoutCapXmemlReader = 1048576;
// Relative tolerance for matching frame counts. Two percent lets 23.976 and 24 pass as the same
// rate (0.1% apart) but keeps 24 and 25 apart (about 4%).
constexpr double kRateTolerance = 0.02;
// How close a Time Remap speed must come to clip rate ÷ file rate to be the conform itself (the
// writer gives the percentage to three decimals).
constexpr double kConformSpeedTolerance = 0.0001;

// ---- reading the tree ----------------------------------------------------------------------

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_xml_space(std::string_view text) {
  while (!text.empty() && xml_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && xml_space(text.back())) text.remove_suffix(1);
  return text;
}

// Drops a namespace prefix, so lookups compare bare names. Bytes that are not UTF-8 are replaced
// here, whereas in text content they fail the whole read.
std::string local_name(std::string_view qualified) {
  size_t colon = qualified.find(':');
  std::string_view local = colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
  return is_valid_utf8(local) ? std::string(local) : utf8_lossy(local);
}

// ---- numbers -------------------------------------------------------------------------------

std::optional<double> parse_float(std::string_view text) {
  // An optional sign, "+" included; from_chars takes only "-".
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    // from_chars would accept the "-" left after the "+" is removed, so "+-5" has to be refused
    // here; "++5" is refused by the next check.
    if (!text.empty() && text[0] == '-') return std::nullopt;
  }
  if (text.empty() || text[0] == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text, so "25fps" gives none. from_chars also reads "inf" and
  // "nan", which is why callers test for a finite value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps value below 2^32 before the next multiplication, so the
    // 64-bit sum cannot overflow however long the digit string is.
    if (value > 4294967295ULL) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// ---- element lookups -----------------------------------------------------------------------

const XmlNode* child(const XmlNode& node, std::string_view name) {
  for (const XmlNode& c : node.children)
    if (c.name == name) return &c;
  return nullptr;
}

// A missing element and a blank one both give none, so a caller's fallback also applies to an
// empty <name/>. Only direct children are looked at, and the first of that name decides.
std::optional<std::string> child_text(const XmlNode& node, std::string_view name) {
  const XmlNode* c = child(node, name);
  if (c == nullptr) return std::nullopt;
  std::string_view trimmed = trim_unicode_space(c->text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<double> child_number(const XmlNode& node, std::string_view name) {
  auto text = child_text(node, name);
  if (!text) return std::nullopt;
  auto value = parse_float(*text);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

// Depth first in document order: a match deep inside an early child is returned before a shallower
// match in a later child. The pointer leads into the tree, which must stay alive and unmoved while
// it is used.
const XmlNode* find_descendant(const XmlNode& node, std::string_view name) {
  for (const XmlNode& c : node.children) {
    if (c.name == name) return &c;
    if (const XmlNode* found = find_descendant(c, name)) return found;
  }
  return nullptr;
}

// Matches nested inside other matches are added too, the outer one before the inner one.
void descendants_named(const XmlNode& node, std::string_view name, std::vector<const XmlNode*>& out) {
  for (const XmlNode& c : node.children) {
    if (c.name == name) out.push_back(&c);
    descendants_named(c, name, out);
  }
}

std::vector<const XmlNode*> descendants_named(const XmlNode& node, std::string_view name) {
  std::vector<const XmlNode*> out;
  descendants_named(node, name, out);
  return out;
}

// ---- file references -----------------------------------------------------------------------

struct FileRef {
  // A count of frames, not seconds. Which rate it counts in depends on the next two fields, so the
  // three are set and copied together.
  std::optional<double> duration;
  bool duration_from_file = false;
  std::optional<double> duration_rate;  // the <file>'s own rate, which its duration counts in
  std::optional<std::string> pathurl;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
};

// The target keeps what it already has, so the order of calls sets the precedence: the first
// source to supply a field wins.
void fill_missing(FileRef& target, const FileRef& from) {
  if (!target.pathurl) target.pathurl = from.pathurl;
  // The duration moves with its origin flag and rate as one unit; taking the rate alone from
  // another element would convert the frame count at the wrong rate.
  if (!target.duration && from.duration) {
    target.duration = from.duration;
    target.duration_from_file = from.duration_from_file;
    target.duration_rate = from.duration_rate;
  }
  if (!target.width) target.width = from.width;
  if (!target.height) target.height = from.height;
}

std::optional<uint32_t> descendant_u32(const XmlNode& node, std::string_view name) {
  const XmlNode* found = find_descendant(node, name);
  if (found == nullptr) return std::nullopt;
  return parse_u32(found->text);
}

std::optional<double> parse_xmeml_rate(const XmlNode& node);

FileRef read_file_element(const XmlNode& file) {
  FileRef ref;
  ref.duration = child_number(file, "duration");
  ref.duration_from_file = ref.duration.has_value();
  if (ref.duration) ref.duration_rate = parse_xmeml_rate(file);
  ref.pathurl = child_text(file, "pathurl");
  ref.width = descendant_u32(file, "width");
  ref.height = descendant_u32(file, "height");
  return ref;
}

using RefTable = std::unordered_map<std::string, FileRef>;

// ---- speed ---------------------------------------------------------------------------------

std::string normalize_param_id(std::string_view text) {
  // Keeps ASCII letters and digits only, in lower case, so "Time Remap" and "time-remap" both
  // become "timeremap".
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

// Searches the whole subtree. A parameter id of "speed" is enough on its own, even where the
// effect has some other name.
bool is_time_remap(const XmlNode& node) {
  if ((node.name == "name" || node.name == "effectid") && normalize_param_id(node.text) == "timeremap") return true;
  if (node.name == "parameterid" && normalize_param_id(node.text) == "speed") return true;
  return std::any_of(node.children.begin(), node.children.end(), [](const XmlNode& c) { return is_time_remap(c); });
}

constexpr const char* kInvalidSpeed = "invalid speed metadata";
constexpr const char* kVariableSpeed = "variable speed";

// A speed, or the skip reason.
struct SpeedOutcome {
  // Only meaningful while skip is null; a skip reason comes with the speed set to 0.
  double speed = 1.0;
  const char* skip = nullptr;
};

// Reads a percentage. When keyframes exist they replace the parameter's plain value, and they must
// all agree, since one clip can carry only one speed here.
SpeedOutcome speed_parameter(const XmlNode& parameter) {
  std::vector<double> values;
  auto keyframes = descendants_named(parameter, "keyframe");
  if (!keyframes.empty()) {
    for (const XmlNode* keyframe : keyframes) {
      auto value = child_number(*keyframe, "value");
      if (!value) return {0, kInvalidSpeed};
      values.push_back(*value);
    }
  } else {
    auto value = child_number(parameter, "value");
    if (!value) return {0, kInvalidSpeed};
    values.push_back(*value);
  }
  const double first = values.front();
  // Relative to the first value but never based on less than 1: around 100 percent, keyframes may
  // differ by 0.00001.
  const double tolerance = std::max(std::fabs(first), 1.0) * 0.0000001;
  for (double v : values)
    if (std::fabs(v - first) > tolerance) return {0, kVariableSpeed};
  // The sign is dropped, so -100 (reverse) gives 1.0 and the direction is not passed on. A value
  // of 0, a frozen frame, is refused because it has no usable source window.
  const double speed = std::fabs(first) / 100.0;
  if (speed == 0 || !std::isfinite(speed)) return {0, kInvalidSpeed};
  return {speed, nullptr};
}

// Gives the slope of the line from the first pair to the last, if the pairs between them lie on
// it. Needs a non-empty list sorted by time. For (0,0), (50,25), (100,50) the slope is 0.5 and the
// middle pair fits, so the speed is 0.5.
std::optional<double> line_speed(const std::vector<std::pair<double, double>>& pairs) {
  const auto [wa, va] = pairs.front();
  const auto [wz, vz] = pairs.back();
  // Pairs at the same time would divide by zero below. The negated comparison also turns away a
  // NaN.
  if (!(std::fabs(wz - wa) > std::numeric_limits<double>::epsilon())) return std::nullopt;
  const double slope = (vz - va) / (wz - wa);
  const double tolerance = std::max(std::fabs(vz - va), 1.0) * 0.000001;
  if (!std::isfinite(slope) || slope == 0) return std::nullopt;
  for (const auto& [when, value] : pairs)
    if (!(std::fabs(value - (va + slope * (when - wa))) <= tolerance)) return std::nullopt;
  return std::fabs(slope);
}

SpeedOutcome graphdict_parameter(const XmlNode& parameter) {
  auto keyframes = descendants_named(parameter, "keyframe");
  std::vector<std::pair<double, double>> pairs;
  for (const XmlNode* keyframe : keyframes) {
    auto when_text = child_text(*keyframe, "when");
    auto when = when_text ? parse_float(*when_text) : std::nullopt;
    auto value = child_number(*keyframe, "value");
    if (when && std::isfinite(*when) && value) pairs.emplace_back(*when, *value);
  }
  // A keyframe that could not be read counts as variable speed: ignoring it could make a curve
  // look like a straight line.
  if (pairs.size() < 2 || pairs.size() < keyframes.size()) return {0, kVariableSpeed};
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (auto speed = line_speed(pairs)) return {*speed, nullptr};
  // Second try with the last keyframe moved back by one frame in both time and value, for a graph
  // whose end point lies one frame past the line. With (0,0), (50,100), (101,201) the first slope
  // is about 1.990 and misses the middle pair; the end then becomes (100,200), the slope is 2 and
  // the pairs fit.
  pairs.back().first -= 1;
  pairs.back().second -= 1;
  if (auto speed = line_speed(pairs)) return {*speed, nullptr};
  return {0, kVariableSpeed};
}

// Either a "speed" percentage or a "graphdict" curve can supply the speed. If several are present
// the last one read is kept, but one that cannot be used ends the search with its skip reason.
SpeedOutcome effect_speed(const XmlNode& effect) {
  std::optional<double> speed;
  for (const XmlNode* parameter : descendants_named(effect, "parameter")) {
    auto id_text = child_text(*parameter, "parameterid");
    if (!id_text) id_text = child_text(*parameter, "name");
    if (!id_text) continue;
    const std::string id = normalize_param_id(*id_text);
    SpeedOutcome outcome;
    if (id == "speed") {
      outcome = speed_parameter(*parameter);
    } else if (id == "graphdict") {
      outcome = graphdict_parameter(*parameter);
    } else {
      continue;
    }
    if (outcome.skip != nullptr) return outcome;
    speed = outcome.speed;
  }
  // A time remap without a readable speed is not taken as normal speed, since its window would
  // then be placed wrongly.
  if (!speed) return {0, kInvalidSpeed};
  return {*speed, nullptr};
}

// Speeds of several time remaps multiply: 200% and 50% give 1.0. Other filters are ignored, and an
// item without a remap keeps 1.0.
SpeedOutcome clip_speed(const XmlNode& item) {
  double speed = 1.0;
  for (const XmlNode* filter : descendants_named(item, "filter")) {
    const XmlNode* effect = child(*filter, "effect");
    if (effect == nullptr) effect = filter;
    if (!is_time_remap(*effect)) continue;
    SpeedOutcome outcome = effect_speed(*effect);
    if (outcome.skip != nullptr) return outcome;
    speed *= outcome.speed;
  }
  // Each factor is finite and above zero, but their product can still overflow or shrink to zero.
  if (!std::isfinite(speed) || !(speed > 0)) return {0, kInvalidSpeed};
  return {speed, nullptr};
}

// ---- names and paths -----------------------------------------------------------------------

// The final component of a path ("" for none, such as "/" or "..").
std::string_view final_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == ".." || name == "/") return {};
  return name;
}

// Cuts only the last extension, "A001.v2.mov" to "A001.v2", and leaves a name whose only dot is
// the first character whole. Text without a final component, such as "/", comes back unchanged.
std::string display_stem(const std::string& text) {
  std::string_view name = final_component(text);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return name.empty() ? text : std::string(name);
}

// The name shown in skip records. It is worked out before the item is checked, so it must give
// something even for an item with no name, file or id.
std::string display_name(const XmlNode& item) {
  if (auto name = child_text(item, "name")) return display_stem(*name);
  if (const XmlNode* file = child(item, "file")) {
    if (auto name = child_text(*file, "name")) return display_stem(*name);
    if (auto url = child_text(*file, "pathurl")) {
      if (auto path = file_url_to_path(*url); path.ok()) {
        std::string_view name = final_component(*path);
        if (!name.empty()) return display_stem(std::string(name));
      }
    }
  }
  if (const std::string* id = item.attribute("id")) return display_stem(*id);
  return "Unnamed clip";
}

// ---- rates ---------------------------------------------------------------------------------

std::optional<double> parse_xmeml_rate(const XmlNode& node) {
  const XmlNode* rate = child(node, "rate");
  if (rate == nullptr) return std::nullopt;
  auto timebase = child_number(*rate, "timebase");
  if (!timebase || !(*timebase > 0)) return std::nullopt;
  auto ntsc = child_text(*rate, "ntsc");
  // An NTSC timebase is the nominal rate: 30 with ntsc TRUE means 30 * 1000 / 1001, about 29.97
  // frames per second.
  if (ntsc && ntsc->size() == 4 && ascii_lower(*ntsc) == "true") return *timebase * 1000.0 / 1001.0;
  return *timebase;
}

bool usable_rate(const std::optional<double>& rate) { return rate && std::isfinite(*rate) && *rate > 0; }

// ---- the walk ------------------------------------------------------------------------------

struct SortedClip {
  ImportedClip clip;
  int64_t start = 0;
  // Sequence number * 10000 + track number, so track 2 of sequence 1 is 10002 and dividing by
  // 10000 gives the sequence back. This holds while a sequence has fewer than 10000 video tracks.
  int64_t track_key = 0;
  int64_t index = 0;
  bool named_moment = false;  // the moment letter came from the clip item's own name
};

// Clamps before the cast, because converting a double outside the int64 range is undefined in C++.
// The fraction is cut toward zero.
int64_t whole_frames(double value) {
  double t = std::trunc(value);
  if (t >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

// Where a clip item begins on its track. An item that begins inside a transition carries the
// start -1 and leaves its place to the transition before it: it sorts at that transition's start.
int64_t start_key(const XmlNode& item, const std::optional<double>& transition_start) {
  auto start = child_number(item, "start");
  // An item without a start sorts after those that have one.
  if (!start) return std::numeric_limits<int64_t>::max();
  if (*start < 0 && transition_start && *transition_start >= 0) return whole_frames(*transition_start);
  return whole_frames(*start);
}

// The moment letter and grade this application writes into a clip item's name: the clip's file
// name, " (B)" for its moment, and " [LOW]", " [MEDIUM]", " [MEDIUM EXTRA]" or " [OK]" for its
// grade (a confident moment carries no grade mark: it is graded "ok"). A name of any other form
// says nothing.
struct NamedMoment {
  std::string letters;
  // "ok", "review" or "low"; empty when the name carries a mark in brackets that is not one of the
  // known grades.
  std::string flag;
};

// Takes the name apart from left to right. "A001.mov (B) [MEDIUM]" with the file name "A001.mov"
// gives letters "B" and flag "review". A name that is just the file name gives none, as it holds
// neither a letter nor a grade.
std::optional<NamedMoment> named_moment(std::string_view name, std::string_view file_name) {
  if (file_name.empty() || name.size() <= file_name.size() || name.substr(0, file_name.size()) != file_name) {
    return std::nullopt;
  }
  std::string_view rest = name.substr(file_name.size());
  NamedMoment named;
  if (rest.size() >= 4 && rest.substr(0, 2) == " (") {
    size_t close = rest.find(')');
    // An unclosed bracket or an empty "()" means the name has another form, so nothing is taken
    // from it.
    if (close == std::string_view::npos || close == 2) return std::nullopt;
    std::string_view letters = rest.substr(2, close - 2);
    if (!std::all_of(letters.begin(), letters.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return std::nullopt;
    named.letters = std::string(letters);
    rest.remove_prefix(close + 1);
  }
  if (rest.empty()) {
    if (named.letters.empty()) return std::nullopt;
    named.flag = "ok";
    return named;
  }
  if (rest.size() < 4 || rest.substr(0, 2) != " [" || rest.back() != ']') return std::nullopt;
  // Removes the leading space and both brackets: " [LOW]" has six characters, and three from
  // offset 2 leave "LOW".
  std::string_view label = rest.substr(2, rest.size() - 3);
  if (label == "OK") {
    named.flag = "ok";
  } else if (label == "MEDIUM" || label == "MEDIUM EXTRA") {
    named.flag = "review";
  } else if (label == "LOW") {
    named.flag = "low";
  } else if (label.empty() || label.find_first_of("[]") != std::string_view::npos) {
    // A label that is empty or holds brackets rejects the name as a whole, including letters
    // already read. Any other unknown label keeps the letters and leaves the flag empty.
    return std::nullopt;
  }
  return named;
}

void collect_sequences(const XmlNode& node, std::vector<const XmlNode*>& out) {
  for (const XmlNode& c : node.children) {
    // A sequence inside a clip item belongs to that item, which the walk records as a nested
    // sequence; collecting it here as well would import its clips as if they stood on a timeline
    // of their own.
    if (c.name == "clipitem") continue;
    if (c.name == "sequence") out.push_back(&c);
    collect_sequences(c, out);
  }
}

// Keeps the three records in step: the counts per reason add up to skipped, and skip_details has
// one entry for each skip.
void record_skip(XmemlImport& result, const std::string& name, const std::string& reason) {
  result.skipped += 1;
  result.skip_reasons[reason] += 1;
  result.skip_details.push_back({name, reason});
}

// Holds the state of one import. tables() must run before the first item(), or references by id
// find nothing. The prober and the result are kept by reference and must outlive the walk.
class Walk {
 public:
  Walk(const ClipProber& prober, XmemlImport& result) : prober_(prober), result_(result) {}

  void tables(const XmlNode& root) {
    for (const XmlNode* file : descendants_named(root, "file")) {
      const std::string* id = file->attribute("id");
      if (id == nullptr) continue;
      // The same id may occur many times, often in full once and as a bare reference elsewhere.
      // Merging the occurrences makes their order irrelevant to whether a field is found; where
      // two disagree, the earlier one wins.
      fill_missing(files_[*id], read_file_element(*file));
    }
    for (const XmlNode* clip : descendants_named(root, "clip")) {
      const std::string* id = clip->attribute("id");
      if (id == nullptr) continue;
      const XmlNode* file = find_descendant(*clip, "file");
      FileRef ref = file != nullptr ? read_file_element(*file) : FileRef{};
      if (file != nullptr) {
        if (const std::string* file_id = file->attribute("id")) {
          if (auto it = files_.find(*file_id); it != files_.end()) fill_missing(ref, it->second);
        }
      }
      // The clip's own duration is used only when its file gives none. The flag records that,
      // because item() weighs a clip's duration differently from a file's.
      if (file == nullptr || !ref.duration) {
        ref.duration = child_number(*clip, "duration");
        ref.duration_from_file = false;
      }
      fill_missing(clips_[*id], ref);
    }
  }

  // Adds one clip or records one skip. The checks run from cheap to costly: markup first, then the
  // file on disk, then the probe, which may start an external program.
  void item(const XmlNode& item, const std::optional<double>& sequence_rate, int64_t track_key, int64_t index,
            const std::optional<double>& transition_start) {
    const std::string name = display_name(item);
    if (child(item, "sequence") != nullptr) return record_skip(result_, name, "nested sequence");
    if (child(item, "multiclip") != nullptr) return record_skip(result_, name, "multicam");
    SpeedOutcome speed = clip_speed(item);
    if (speed.skip != nullptr) return record_skip(result_, name, speed.skip);

    FileRef ref;
    if (const XmlNode* file = child(item, "file")) {
      ref = read_file_element(*file);
      if (const std::string* id = file->attribute("id")) {
        if (auto it = files_.find(*id); it != files_.end()) fill_missing(ref, it->second);
      }
    }
    if (auto master = child_text(item, "masterclipid")) {
      if (auto it = clips_.find(*master); it != clips_.end()) fill_missing(ref, it->second);
    }
    if (!ref.pathurl) return record_skip(result_, name, "missing file reference");
    const LocalFile& local = locate(*ref.pathurl);
    if (!local.regular) return record_skip(result_, name, "missing media");
    const std::string& path = local.path;

    auto in = child_number(item, "in");
    auto out = child_number(item, "out");
    // Also refuses the -1 that can stand for an unset point, and an empty or reversed window. The
    // negated comparison keeps out < in and out == in on the same path.
    if (!in || !out || *in < 0 || !(*out > *in)) return record_skip(result_, name, "invalid source window");

    const Result<ClipProbe>& probed = probe(path);
    if (!probed.ok()) return record_skip(result_, name, "media probe failed");
    const ClipProbe& media = *probed;

    std::optional<double> clip_rate = parse_xmeml_rate(item);
    if (!usable_rate(clip_rate)) clip_rate = sequence_rate;
    const bool rate_usable = usable_rate(clip_rate);
    const double frames = media.frames;
    std::optional<double> expected;
    // The media's real length counted in frames of the clip's rate. 600 frames at 60 fps on a 24
    // fps clip give 240. A declared length near 600 therefore means the file's frames are played
    // one for one, and a length near 240 means it runs in real time.
    if (rate_usable) expected = frames * *clip_rate / media.fps;
    const bool expected_usable = expected && std::isfinite(*expected) && *expected > 0;
    auto near = [](double a, double b) { return std::fabs(a - b) / b <= kRateTolerance; };

    // Unset means undecided. The item's or master clip's duration is tried first, and the file's
    // duration only if that does not settle it.
    std::optional<bool> real_time;
    std::optional<double> d1 = child_number(item, "duration");
    if (!d1 && ref.duration && !ref.duration_from_file) d1 = ref.duration;
    if (d1 && std::isfinite(speed.speed * *d1)) {
      // The duration of a remapped item counts frames after the remap, so the speed brings it back
      // to source frames: 1200 frames at 50% stand for 600.
      const double used = speed.speed * *d1;
      // Tested before the real-time length. Where the clip and file rates nearly agree both can
      // match, and the file's own measured rate is then used for the conversion.
      if (near(used, frames)) {
        real_time = false;
      } else if (rate_usable && expected_usable && near(used, *expected)) {
        real_time = true;
      }
    }
    if (!real_time && ref.duration && ref.duration_from_file && std::isfinite(*ref.duration)) {
      const double d2 = *ref.duration;
      // A file that declares a rate of its own, other than the clip's, counts its duration at that
      // rate while the clip item counts at the clip's rate: the file's own length says nothing
      // about a conform, and in the clip's frames it is the real-time length.
      const bool own_rate = rate_usable && usable_rate(ref.duration_rate) && !near(*ref.duration_rate, *clip_rate);
      // Converts the file's count to the clip's rate before comparing. A file that declares 600
      // frames at 60 on a 24 fps clip gives 600 * 24 / 60 = 240, which is the real-time length.
      if (own_rate && expected_usable && near(d2 * *clip_rate / *ref.duration_rate, *expected)) {
        real_time = true;
      } else if (near(d2, frames)) {
        real_time = false;
      } else if (rate_usable && expected_usable && near(d2, *expected)) {
        real_time = true;
      }
    }
    // Neither reading fits the declared lengths, and a guess would shift the window by the ratio
    // of the two rates, so the item is skipped.
    if (!real_time) return record_skip(result_, name, "ambiguous rate mapping");
    // real_time is only set to true where rate_usable holds, so clip_rate has a value when it is
    // read here.
    const double mapping = *real_time ? *clip_rate : media.fps;
    // A conformed clip whose Time Remap is the conform itself (clip rate over the file's rate, as
    // this application writes it) plays the file's frames one for one: its in and out count the
    // file's frames, and the remap does not scale them again.
    // Read as real time, such a clip gives the same window through the written speed, which has
    // only three decimals: the file's own frames give it exactly.
    double window_speed = speed.speed;
    double window_rate = mapping;
    // Example: a 59.94 fps file on a 24 fps clip needs 24 / 59.94, written as 40.040%. Then 0.4004
    // * 59.94 / 24 is 0.999999, within the tolerance, and an in point of 120 becomes 120 / 59.94,
    // about 2.002 s. A clip at normal speed whose rate equals the file's also passes, with the
    // same result as before.
    if (rate_usable && std::fabs(speed.speed * media.fps / *clip_rate - 1.0) <= kConformSpeedTolerance) {
      window_speed = 1.0;
      window_rate = media.fps;
    }

    SortedClip sorted;
    ImportedClip& clip = sorted.clip;
    clip.file = path;
    clip.clip = std::string(final_component(path));
    clip.duration = frames / media.fps;
    clip.fps = media.fps;
    // The probed size wins; the size in the document only stands in when the probe reports 0,
    // which means unknown.
    clip.width = media.width != 0 ? media.width : ref.width.value_or(0);
    clip.height = media.height != 0 ? media.height : ref.height.value_or(0);
    clip.bytes = local.bytes;
    // Frames to seconds in the source. At double speed, an in point of 48 at 24 fps lies at 2 * 48
    // / 24 = 4 s.
    clip.in_s = window_speed * *in / window_rate;
    clip.out_s = window_speed * *out / window_rate;
    clip.real_time = *real_time;
    // 0 marks that neither the item nor its sequence gave a usable rate.
    clip.timeline_fps = rate_usable ? *clip_rate : 0.0;
    if (auto own = child_text(item, "name")) {
      std::optional<NamedMoment> named = named_moment(*own, clip.clip);
      if (!named) {
        if (const XmlNode* file = child(item, "file")) {
          if (auto file_name = child_text(*file, "name")) named = named_moment(*own, *file_name);
        }
      }
      if (named) {
        clip.moment = named->letters;
        clip.flag = named->flag;
        // Only letters fix the moment. A name with just a grade, like "A001.mov [LOW]", sets the
        // flag but still gets its letter later.
        sorted.named_moment = !named->letters.empty();
      }
    }
    sorted.start = start_key(item, transition_start);
    sorted.track_key = track_key;
    sorted.index = index;
    clips_found_.push_back(std::move(sorted));
  }

  std::vector<SortedClip>& found() { return clips_found_; }

 private:
  // What one <pathurl> text names on this machine; looked up once per document, like the probe.
  struct LocalFile {
    bool regular = false;  // a regular file (links followed)
    std::string path;      // canonical when it can be canonicalised, else the path from the URL
    uint64_t bytes = 0;    // 0 when its metadata cannot be read
  };

  // A URL that cannot be turned into a path is cached as well, as not regular, so the item is
  // skipped for missing media. The returned reference stays valid while more entries are added,
  // because unordered_map does not move its elements.
  const LocalFile& locate(const std::string& pathurl) {
    auto it = located_.find(pathurl);
    if (it != located_.end()) return it->second;
    LocalFile local;
    if (auto path = file_url_to_path(pathurl); path.ok()) {
      struct stat st {};
      local.regular = ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
      local.path = *path;
      if (local.regular) {
        // Different spellings or links to one file end at the same path, which lets them share a
        // probe, be recognised as the same window and be lettered together.
        if (auto canonical = canonical_path(local.path); canonical.ok()) local.path = *canonical;
        struct stat sized {};
        local.bytes = ::stat(local.path.c_str(), &sized) == 0 ? static_cast<uint64_t>(sized.st_size) : 0;
      }
    }
    return located_.emplace(pathurl, std::move(local)).first->second;
  }

  // Asks first without counting frames. Only when that succeeds but holds no usable numbers is the
  // slower counting pass run; an error ends the attempt at once. Failures are cached too, so a
  // broken file used by many items is not probed again for each.
  const Result<ClipProbe>& probe(const std::string& path) {
    auto it = probes_.find(path);
    if (it != probes_.end()) return it->second;
    // Stays in place when both passes ran but neither gave a usable rate and frame count.
    Result<ClipProbe> outcome = Error{"Couldn't read this video's frame rate and frame count."};
    auto first = prober_(path, false);
    if (!first.ok()) {
      outcome = Error{first.error()};
    } else if (*first) {
      outcome = **first;
    } else {
      auto second = prober_(path, true);
      if (!second.ok()) {
        outcome = Error{second.error()};
      } else if (*second) {
        outcome = **second;
      }
    }
    return probes_.emplace(path, std::move(outcome)).first->second;
  }

  const ClipProber& prober_;
  XmemlImport& result_;
  RefTable files_;
  RefTable clips_;
  std::unordered_map<std::string, LocalFile> located_;
  std::unordered_map<std::string, Result<ClipProbe>> probes_;
  std::vector<SortedClip> clips_found_;
};

}  // namespace

const std::string* XmlNode::attribute(std::string_view local) const {
  for (const auto& [key, value] : attributes)
    if (key == local) return &value;
  return nullptr;
}

// open is the stack of elements not yet closed. A node moves into its parent only when its end tag
// arrives, so children end up in document order and no pointer into the tree is held while it
// grows.
Result<std::vector<XmlNode>> read_xml_tree(std::string_view text) {
  xml::PullOptions options;
  // The EndTag branch pops the stack without comparing names, so the matching of tag names rests
  // on this option.
  options.check_end_tags = true;
  xml::PullReader reader(text, options);
  std::vector<XmlNode> open;
  std::vector<XmlNode> roots;
  auto attach = [&](XmlNode node) {
    (open.empty() ? roots : open.back().children).push_back(std::move(node));
  };
  auto build = [&](const xml::Event& event, XmlNode& node) -> std::optional<std::string> {
    node.name = local_name(event.name);
    if (event.attributes_cut) return "invalid XML attribute: " + event.attribute_error;
    for (const auto& attribute : event.attributes) {
      xml::EntityProblem problem;
      auto value = xml::decode_entities(attribute.raw_value, problem);
      if (!value) {
        return "invalid XML attribute value: " + problem.reference + " at " +
               reader.location(attribute.raw_value.substr(problem.offset));
      }
      node.attributes.emplace_back(local_name(attribute.name), std::move(*value));
    }
    // A later attribute with the same local name wins: keep the last of each name, in one pass.
    if (node.attributes.size() > 1) {
      std::unordered_set<std::string_view> seen;  // views into `kept`, which never reallocates
      std::vector<std::pair<std::string, std::string>> kept;
      kept.reserve(node.attributes.size());
      // Going backwards meets the last value of each name first. The kept attributes end up in
      // reverse order, which does not matter because they are looked up by name.
      for (auto it = node.attributes.rbegin(); it != node.attributes.rend(); ++it) {
        if (seen.count(it->first) != 0) continue;
        kept.push_back(std::move(*it));
        // The view must be taken from the moved string in kept. A short string stores its
        // characters inside the object, so a view into the old one, or a reallocation of kept,
        // would leave it dangling.
        seen.insert(kept.back().first);
      }
      node.attributes = std::move(kept);
    }
    return std::nullopt;
  };
  for (;;) {
    xml::Event event = reader.next();
    switch (event.kind) {
      case xml::EventKind::StartTag: {
        if (open.size() >= kMaxOpenElements) return Error{"This XML is nested too deeply to be an FCP7 sequence."};
        XmlNode node;
        if (auto problem = build(event, node)) return Error{*problem};
        open.push_back(std::move(node));
        break;
      }
      case xml::EventKind::EmptyTag: {
        XmlNode node;
        if (auto problem = build(event, node)) return Error{*problem};
        attach(std::move(node));
        break;
      }
      case xml::EventKind::EndTag: {
        if (open.empty()) return Error{"This XML has an unmatched closing tag."};
        XmlNode node = std::move(open.back());
        open.pop_back();
        attach(std::move(node));
        break;
      }
      case xml::EventKind::Text: {
        if (open.empty()) break;
        if (!is_valid_utf8(event.text))
          return Error{"invalid XML text: invalid UTF-8 at " + reader.location(event.offset)};
        // Most runs are the indentation between tags, and most others hold no reference.
        if (trim_xml_space(event.text).empty()) break;
        if (event.text.find('&') == std::string_view::npos) {
          // Each run is trimmed on its own and then joined, so text split by a child element loses
          // the spaces at the split: "a <b/> c" gives "ac".
          open.back().text += trim_xml_space(event.text);
          break;
        }
        xml::EntityProblem problem;
        auto decoded = xml::decode_entities(event.text, problem);
        if (!decoded) {
          return Error{"invalid XML entity: " + problem.reference + " at " +
                       reader.location(event.offset + problem.offset)};
        }
        open.back().text += trim_xml_space(*decoded);
        break;
      }
      case xml::EventKind::CData:
        if (open.empty()) break;
        if (!is_valid_utf8(event.text))
          return Error{"invalid XML CDATA: invalid UTF-8 at " + reader.location(event.offset)};
        // CDATA is literal, so it is neither decoded nor trimmed here.
        open.back().text += event.text;
        break;
      case xml::EventKind::Malformed:
        return Error{"This XML is not readable: " + reader.error()};
      case xml::EventKind::End:
        if (!open.empty()) return Error{"This XML has an unclosed element."};
        return roots;
      default:
        break;
    }
  }
}

Result<std::string> file_url_to_path(std::string_view text) {
  std::string trimmed(trim_unicode_space(text));
  // Text without the "file:" scheme, in any letter case, is taken as a plain path and returned
  // trimmed.
  if (ascii_lower(std::string_view(trimmed).substr(0, 5)) != "file:") return trimmed;
  // The 17 characters include the slash after the host name, and the replacement ends in a slash
  // too, so the path stays absolute.
  if (ascii_lower(std::string_view(trimmed).substr(0, 17)) == "file://localhost/") trimmed.replace(0, 17, "file:///");
  auto url = parse_file_url_text(trimmed);
  if (!url) return Error{"invalid file URL"};
  auto path = path_from_file_url(*url);
  if (!path) return Error{"file URL is not local"};
  return *path;
}

// Counts like spreadsheet columns: 0 is A, 25 is Z, 26 is AA, 702 is AAA. The 1 is subtracted
// because there is no zero digit: for 27, 27 % 26 = 1 gives B, then 27 / 26 - 1 = 0 puts A in
// front, making "AB".
std::string moment_letters(uint64_t n) {
  std::string out;
  for (;;) {
    out.insert(out.begin(), static_cast<char>('A' + n % 26));
    if (n < 26) break;
    n = n / 26 - 1;
  }
  return out;
}

// Reads the first stream only. None means the output holds no usable rate or frame count; a
// missing size is no reason to refuse and becomes 0.
std::optional<ClipProbe> parse_clip_probe(const nlohmann::json& output) {
  if (!output.is_object()) return std::nullopt;
  auto streams = output.find("streams");
  if (streams == output.end() || !streams->is_array() || streams->empty() || !(*streams)[0].is_object())
    return std::nullopt;
  const nlohmann::json& stream = (*streams)[0];
  auto rate = [&](const char* key) -> std::optional<double> {
    auto it = stream.find(key);
    if (it == stream.end() || !it->is_string()) return std::nullopt;
    std::string_view text = it->get_ref<const std::string&>();
    size_t slash = text.find('/');
    auto num = parse_float(text.substr(0, slash));
    // A rate can be a fraction or a plain number: "30000/1001" gives about 29.97, and "25" is
    // divided by 1. "0/0" is refused by the check for a zero divisor.
    auto den = slash == std::string_view::npos ? std::optional<double>(1.0) : parse_float(text.substr(slash + 1));
    if (!num || !den || *den == 0) return std::nullopt;
    double q = *num / *den;
    if (!std::isfinite(q) || !(q > 0)) return std::nullopt;
    return q;
  };
  auto count = [&](const char* key) -> std::optional<double> {
    auto it = stream.find(key);
    if (it == stream.end()) return std::nullopt;
    if (it->is_number()) return it->get<double>();
    // ffprobe writes frame counts as JSON strings, so text is accepted as well as numbers.
    if (it->is_string()) return parse_float(it->get_ref<const std::string&>());
    return std::nullopt;
  };
  auto dimension = [&](const char* key) -> uint32_t {
    auto it = stream.find(key);
    if (it == stream.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) {
      uint64_t v = it->get<uint64_t>();
      return v <= 4294967295ULL ? static_cast<uint32_t>(v) : 0;
    }
    int64_t v = it->get<int64_t>();
    return v >= 0 && v <= 4294967295LL ? static_cast<uint32_t>(v) : 0;
  };
  auto fps = rate("avg_frame_rate");
  if (!fps) fps = rate("r_frame_rate");
  auto frames = count("nb_frames");
  // nb_read_frames is filled in when frames are counted, so this is where the second probe pass
  // finds its number.
  if (!frames) frames = count("nb_read_frames");
  if (!fps || !frames || !std::isfinite(*frames) || !(*frames > 0)) return std::nullopt;
  return ClipProbe{*fps, *frames, dimension("width"), dimension("height")};
}

// Keeps two outcomes apart: an Error when the tool or its output failed, and an empty optional
// when it ran well but lacked usable numbers. Walk::probe starts the counting pass only for the
// second.
Result<std::optional<ClipProbe>> probe_clip_media(const std::string& probe_program, const std::string& path,
                                                  bool count_frames) {
  MediaToolCommand command{probe_program, {"-v", "error", "-select_streams", "v:0"}};
  // Counting makes ffprobe read through the stream instead of trusting the header, so this pass
  // has a deadline of its own.
  if (count_frames) command.args.push_back("-count_frames");
  for (const char* arg : {"-show_entries", "stream=width,height,avg_frame_rate,r_frame_rate,nb_frames,nb_read_frames",
                          "-of", "json"})
    command.args.push_back(arg);
  command.args.push_back(path);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::seconds(count_frames ? kCountFramesDeadlineSeconds : kProbeDeadlineSeconds);
  MediaToolResult run = run_media_tool(command, deadline, kProbeStdoutCapXmemlReader);
  if (!run.ok()) return Error{run.error().message};
  if (!WIFEXITED(run->wait_status) || WEXITSTATUS(run->wait_status) != 0) return Error{"Couldn't read this video file."};
  nlohmann::json output;
  try {
    output = nlohmann::json::parse(run->stdout_bytes);
  } catch (const nlohmann::json::exception& e) {
    return Error{e.what()};
  }
  return parse_clip_probe(output);
}

Result<XmemlImport> parse_xmeml(std::string_view text, const std::string& xml_path, const std::string& probe_program) {
  // Captures by reference, which holds because the prober is used only until this call returns.
  ClipProber prober = [&](const std::string& path, bool count_frames) {
    return probe_clip_media(probe_program, path, count_frames);
  };
  return parse_xmeml(text, xml_path, prober);
}

Result<XmemlImport> parse_xmeml(std::string_view text, const std::string& xml_path, const ClipProber& prober) {
  auto roots = read_xml_tree(text);
  if (!roots.ok()) return Error{roots.error()};
  auto root = std::find_if(roots->begin(), roots->end(), [](const XmlNode& n) { return n.name == "xmeml"; });
  if (root == roots->end()) {
    return Error{
        "This XML is not an FCP7 xmeml sequence (expected <xmeml version=\"4\"> or version=\"5\">)."};
  }
  const std::string* version = root->attribute("version");
  if (version == nullptr) return Error{"This xmeml document has no version; export FCP7 XML version 4 or 5."};
  if (*version != "4" && *version != "5")
    return Error{"FCP7 xmeml version " + *version + " is not supported; export version 4 or 5."};

  XmemlImport result;
  result.source_path = utf8_lossy(xml_path);
  Walk walk(prober, result);
  // Must come before the first item() call below, since a clip item may refer to a file defined
  // later in the document.
  walk.tables(*root);

  std::vector<const XmlNode*> sequences;
  collect_sequences(*root, sequences);
  if (sequences.empty()) return Error{"This xmeml document contains no sequence to import."};
  result.sequence_name = child_text(*sequences.front(), "name").value_or("Untitled sequence");

  for (size_t s = 0; s < sequences.size(); ++s) {
    const XmlNode& sequence = *sequences[s];
    const std::optional<double> rate = parse_xmeml_rate(sequence);
    const XmlNode* media = child(sequence, "media");
    const XmlNode* video = media != nullptr ? child(*media, "video") : nullptr;
    // Only video tracks are imported. A sequence without them still uses up its number s, so the
    // track keys of later sequences do not shift.
    if (video == nullptr) continue;
    int64_t t = 0;
    for (const XmlNode& track : video->children) {
      if (track.name != "track") continue;
      int64_t k = 0;
      std::optional<double> transition_start;  // of a transition right before the next clip item
      for (const XmlNode& item : track.children) {
        // A transition without a start clears the value, so an older transition cannot lend its
        // place to the next item.
        if (item.name == "transitionitem") transition_start = child_number(item, "start");
        if (item.name != "clipitem") continue;
        walk.item(item, rate, static_cast<int64_t>(s) * 10000 + t, k, transition_start);
        // One transition serves only the clip item that follows it.
        transition_start.reset();
        ++k;
      }
      ++t;
    }
  }

  auto& found = walk.found();
  // A document that holds one cut in several sequences (a master timeline and its folder
  // timelines, as this app writes them) names each window once per sequence: the same file and
  // window met again in a later sequence is the same moment, kept once (from the first sequence).
  {
    // Must run before the sort, while found is still in document order; afterwards a copy from a
    // later sequence could come first. The window ends are compared exactly, so only items that
    // work out to the same seconds count as repeats.
    std::map<std::tuple<std::string, double, double>, int64_t> first_sequence;
    std::vector<SortedClip> kept;
    kept.reserve(found.size());
    for (SortedClip& c : found) {
      const int64_t sequence = c.track_key / 10000;
      auto [at, added] = first_sequence.try_emplace({c.clip.file, c.clip.in_s, c.clip.out_s}, sequence);
      // A repeat inside the sequence that first held the window is kept: two uses in sequence 0
      // and one in sequence 1 leave two clips.
      if (!added && at->second != sequence) continue;
      kept.push_back(std::move(c));
    }
    found = std::move(kept);
  }
  // Timeline position comes first, so clips of different sequences interleave by start; the
  // sequence and track, then the place on the track, break ties.
  std::stable_sort(found.begin(), found.end(), [](const SortedClip& a, const SortedClip& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.track_key != b.track_key) return a.track_key < b.track_key;
    return a.index < b.index;
  });
  std::unordered_map<std::string, uint64_t> uses;
  // Letters that clip items name themselves (this application's own timelines) stay; the other
  // clips of such a file take the next letters that no named clip holds.
  std::unordered_map<std::string, std::set<std::string>> named_letters;
  for (const SortedClip& c : found) {
    // Counted after the repeats are gone, so a file used once in the main sequence and once in a
    // folder copy counts as one use and gets no letter.
    uses[c.clip.file] += 1;
    if (c.named_moment) named_letters[c.clip.file].insert(c.clip.moment);
  }
  std::unordered_map<std::string, uint64_t> next_letter;
  for (SortedClip& c : found) {
    // A file used once needs no letter to tell its moments apart. For three clips of one file
    // where one is named B, the other two get A and C in sorted order.
    if (!c.named_moment && uses[c.clip.file] >= 2) {
      const std::set<std::string>& taken = named_letters[c.clip.file];
      std::string letters;
      do {
        // The counter goes up even when the letter is taken, so the loop ends after at most one
        // extra turn for each named letter, and the next clip of the file continues from there.
        letters = moment_letters(next_letter[c.clip.file]++);
      } while (taken.count(letters) != 0);
      c.clip.moment = std::move(letters);
    }
    result.clips.push_back(std::move(c.clip));
  }
  return result;
}

}  // namespace vl
