/*
 * Turns the text of a "vlmoments" manifest into moment results, keeping a row even when some of
 * its fields are bad. The text is parsed with a callback that watches for repeated keys, one pass
 * over the elements counts how many share each source, and a second pass builds each row with
 * those counts. A field of the wrong type takes its fallback, and a row is lost only when the
 * final clamp of its Out gives none. Text that cannot be parsed becomes a discarded value, which
 * is not an object and so yields an empty list.
 */
#include "sessions/manifest_results.h"

#include <set>

#include "sessions/moment_results.h"
#include "timeline/moment_checks.h"
#include "core/json_text.h"

namespace vl {

namespace {

using nlohmann::json;

std::string text_or_empty(const json& element, const char* key) {
  auto it = element.find(key);
  return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double number_or(const json& element, const char* key, double fallback) {
  auto it = element.find(key);
  return it != element.end() && it->is_number() ? it->get<double>() : fallback;
}

// Only a number the parser stored as unsigned counts: 1920 is taken, while -5 and 1920.0 give the
// fallback.
uint32_t width_or(const json& element, const char* key, uint32_t fallback) {
  auto it = element.find(key);
  if (it == element.end() || !it->is_number_unsigned()) return fallback;
  return static_cast<uint32_t>(it->get<uint64_t>());  // the low 32 bits
}

bool flag_or(const json& element, const char* key, bool fallback) {
  auto it = element.find(key);
  return it != element.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Null succeeds and leaves `out` as it was, so the part stays absent. False means a value of
// another type, and the callers then reject the whole colour space.
bool optional_text_into(const json& value, std::optional<std::string>& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// A colour-space object with a key given twice becomes this text, which decodes as nothing.
constexpr const char* kRepeatedKeyMark = "\x01repeated colour-space key";

// The manifest parsed leniently, except that a "colorSpace" object with a repeated key is
// marked so that it decodes as no colour space.
json parse_manifest_marked(std::string_view text) {
  // One entry for each object still being parsed, the innermost last, so a repeated key is judged
  // only against keys of its own object.
  struct Open {
    std::set<std::string> keys;
    bool colour = false;
    bool repeated = false;
  };
  std::vector<Open> open;
  // The key whose value comes next. It is cleared when an array starts, so an object inside
  // "colorSpace": [ ... ] is not taken for the colour space itself.
  std::string last_key;
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    using E = json::parse_event_t;
    if (event == E::object_start) {
      open.push_back(Open{{}, last_key == "colorSpace", false});
      last_key.clear();
    } else if (event == E::key) {
      last_key = parsed.get<std::string>();
      // insert reports false for a key already seen. The repeat has to be caught here, because the
      // finished object holds each key once and shows no trace of it.
      if (!open.empty() && !open.back().keys.insert(last_key).second) open.back().repeated = true;
    } else if (event == E::object_end) {
      if (!open.empty()) {
        // At object_end `parsed` is the finished object, so assigning to it puts the mark in its
        // place in the document. The mark is a string, which declared_color_space_from_json
        // answers with none.
        if (open.back().colour && open.back().repeated) parsed = kRepeatedKeyMark;
        open.pop_back();
      }
      last_key.clear();
    } else if (event == E::array_start || event == E::value) {
      if (event == E::array_start) last_key.clear();
    }
    // False would make the parser drop the element, so the callback keeps everything and only
    // marks.
    return true;
  };
  // Runs before the parser, so text that this check reports is never parsed.
  if (json_nesting_error(text)) return json(json::value_t::discarded);
  // The last argument turns exceptions off: a syntax error comes back as a discarded value.
  return json::parse(text.begin(), text.end(), watch, false);
}

}  // namespace

json parse_moments_manifest(std::string_view text) {
  try {
    return parse_manifest_marked(text);
  } catch (const json::exception&) {
    return json(json::value_t::discarded);
  }
}

// A missing or null part stays absent, but one part of a wrong type rejects all three. So
// {"primaries": "x"} gives a colour space with one part, {"primaries": 1} gives none, and {} gives
// one with no parts, which is not the same as none.
std::optional<DeclaredColorSpace> declared_color_space_from_json(const json& value) {
  DeclaredColorSpace space;
  if (value.is_object()) {
    for (auto [key, out] : {std::pair{"primaries", &space.primaries}, {"transfer", &space.transfer},
                            {"matrix", &space.matrix}}) {
      auto it = value.find(key);
      if (it != value.end() && !optional_text_into(*it, *out)) return std::nullopt;
    }
    return space;
  }
  if (value.is_array() && value.size() == 3) {
    if (!optional_text_into(value[0], space.primaries) || !optional_text_into(value[1], space.transfer) ||
        !optional_text_into(value[2], space.matrix)) {
      return std::nullopt;
    }
    return space;
  }
  return std::nullopt;
}

std::optional<MomentResult> read_manifest_moment(const json& element, const std::map<std::string, size_t>& source_counts) {
  // An element that is not an object is read as an empty one, so each field takes its fallback.
  // The empty object is static because `e` is a reference to it.
  static const json kEmpty = json::object();
  const json& e = element.is_object() ? element : kEmpty;
  MomentResult r;
  r.file = text_or_empty(e, "source");
  r.clip = text_or_empty(e, "clip");
  r.moment = text_or_empty(e, "moment");
  r.relative_dir = text_or_empty(e, "folder");
  r.src_fps = number_or(e, "srcFps", 0);
  r.src_duration = number_or(e, "srcDurationSeconds", 0);
  r.in = number_or(e, "inSeconds", 0);
  r.out = number_or(e, "outSeconds", 0);
  r.score = number_or(e, "score", 0);
  r.width = width_or(e, "width", 0);
  r.height = width_or(e, "height", 0);
  r.analysis_width = width_or(e, "analysisWidth", 1920);
  r.confident = flag_or(e, "confident", true);
  auto flag = e.find("flag");
  r.flag = flag != e.end() && flag->is_string() ? flag->get<std::string>() : std::string("ok");
  r.substrate = flag_or(e, "substrate", false);
  r.drone = flag_or(e, "drone", false);
  // The manifest's key for this field is "extra", as in the session rows that rebuild_results
  // reads; moment_result_json writes it as "aqua".
  r.aqua = flag_or(e, "extra", false);
  if (auto it = e.find("primary"); it != e.end() && it->is_boolean()) r.primary = it->get<bool>();
  if (auto it = e.find("momentMin"); it != e.end() && it->is_number()) r.moment_min = it->get<double>();
  // A choice that cannot be decoded leaves the field absent and does not cost the row.
  if (auto it = e.find("autoChoice"); it != e.end()) {
    if (auto choice = auto_choice_from_json(*it); choice.ok()) r.auto_choice = *choice;
  }
  if (auto it = e.find("colorSpace"); it != e.end()) {
    if (auto space = declared_color_space_from_json(*it)) {
      r.colour = ColourTags{space->primaries, space->transfer, space->matrix};
    }
  }
  // A clip's only moment carries no letter.
  if (r.moment == "A") {
    auto count = source_counts.find(r.file);
    if (count != source_counts.end() && count->second == 1) r.moment.clear();
  }
  // Comes last because the clamp works on the row's finished times.
  return clamp_moment_out(r);
}

std::vector<MomentResult> moments_manifest_to_rows(std::string_view text) {
  json doc = parse_moments_manifest(text);
  if (!doc.is_object()) return {};
  auto format = doc.find("format");
  auto moments = doc.find("moments");
  if (format == doc.end() || *format != "vlmoments" || moments == doc.end() || !moments->is_array()) return {};
  // Counted in a pass of its own, since an element cannot tell whether a later one has the same
  // source. With sources x, x, y the counts are 2 and 1, so a moment "A" of y loses its letter and
  // one of x keeps it. Elements that are not objects count under "", the same text
  // read_manifest_moment gives their file.
  std::map<std::string, size_t> counts;
  for (const auto& element : *moments) {
    ++counts[element.is_object() ? text_or_empty(element, "source") : std::string()];
  }
  std::vector<MomentResult> rows;
  for (const auto& element : *moments) {
    if (auto row = read_manifest_moment(element, counts)) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace vl
