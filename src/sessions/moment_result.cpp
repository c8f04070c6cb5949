/*
 * Writes a moment result as a JSON row and reads such a row back. Both directions spell the same
 * keys by hand, so a key changed in one must be changed in the other, or the reader silently
 * leaves that field at its default. Reading starts from a default result and overwrites a field
 * only when the key holds the right type, so a bad value costs one field and not the row.
 */
#include "sessions/moment_result.h"

namespace vl {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

void take_text(const json& row, const char* key, std::string& out) {
  auto it = row.find(key);
  if (it != row.end() && it->is_string()) out = it->get<std::string>();
}

// Missing and null are treated alike and leave `out` absent, which is what reverses optional_json.
void take_optional_text(const json& row, const char* key, std::optional<std::string>& out) {
  auto it = row.find(key);
  if (it != row.end() && it->is_string()) out = it->get<std::string>();
}

void take_number(const json& row, const char* key, double& out) {
  auto it = row.find(key);
  if (it != row.end() && it->is_number()) out = it->get<double>();
}

// Accepts only integers held as unsigned, which is how the parser stores non-negative ones and how
// moment_result_json stores a uint32_t. A negative or fractional number keeps the default.
void take_u32(const json& row, const char* key, uint32_t& out) {
  auto it = row.find(key);
  if (it != row.end() && it->is_number_unsigned()) out = static_cast<uint32_t>(it->get<uint64_t>());
}

void take_bool(const json& row, const char* key, bool& out) {
  auto it = row.find(key);
  if (it != row.end() && it->is_boolean()) out = it->get<bool>();
}

// Absent text becomes null, so the key itself still appears in the row.
ordered_json optional_json(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

}  // namespace

// An ordered_json keeps insertion order, so the order of these statements is the order of keys in
// the row. A double that is NaN or infinite is dumped to text as null, and the field then reads
// back as its default.
ordered_json moment_result_json(const MomentResult& r) {
  ordered_json row;
  row["file"] = r.file;
  row["clip"] = r.clip;
  row["moment"] = r.moment;
  row["srcFps"] = r.src_fps;
  row["width"] = r.width;
  row["height"] = r.height;
  row["analysisWidth"] = r.analysis_width;
  row["srcDuration"] = r.src_duration;
  row["in"] = r.in;
  row["out"] = r.out;
  row["score"] = r.score;
  row["confident"] = r.confident;
  row["flag"] = r.flag;
  if (r.dest) row["dest"] = *r.dest;
  // The test is for presence and not for the value, so a primary of false is still written and can
  // be told from no primary.
  if (r.primary) row["primary"] = *r.primary;
  if (r.moment_min) row["momentMin"] = *r.moment_min;
  row["aqua"] = r.aqua;
  if (r.auto_choice) {
    row["autoChoice"] = ordered_json{{"preset", r.auto_choice->preset},
                                     {"allowed", r.auto_choice->allowed},
                                     {"steppedUp", r.auto_choice->stepped_up}};
  }
  row["relativeDir"] = r.relative_dir;
  row["creationTime"] = optional_json(r.creation_time);
  // A colour with three absent parts is written as an object of three nulls, which keeps it
  // distinct from a result with no colour.
  if (r.colour) {
    row["colour"] = ordered_json{{"primaries", optional_json(r.colour->colour_primaries)},
                                 {"transfer", optional_json(r.colour->colour_transfer)},
                                 {"matrix", optional_json(r.colour->colour_matrix)}};
  }
  row["drone"] = r.drone;
  row["substrate"] = r.substrate;
  return row;
}

MomentResult moment_result_from_json(const json& row) {
  MomentResult r;
  if (!row.is_object()) return r;
  take_text(row, "file", r.file);
  take_text(row, "clip", r.clip);
  take_text(row, "moment", r.moment);
  take_number(row, "srcFps", r.src_fps);
  take_u32(row, "width", r.width);
  take_u32(row, "height", r.height);
  take_u32(row, "analysisWidth", r.analysis_width);
  take_number(row, "srcDuration", r.src_duration);
  take_number(row, "in", r.in);
  take_number(row, "out", r.out);
  take_number(row, "score", r.score);
  take_bool(row, "confident", r.confident);
  take_text(row, "flag", r.flag);
  take_optional_text(row, "dest", r.dest);
  // An optional cannot be passed to take_bool or take_number, so these two are read in place and
  // stay absent on a wrong type.
  if (auto it = row.find("primary"); it != row.end() && it->is_boolean()) r.primary = it->get<bool>();
  if (auto it = row.find("momentMin"); it != row.end() && it->is_number()) r.moment_min = it->get<double>();
  take_bool(row, "aqua", r.aqua);
  // An object is enough to make the choice present: parts that are missing keep their defaults,
  // whereas auto_choice_from_json refuses an object without both texts. The list form is not read
  // here.
  if (auto it = row.find("autoChoice"); it != row.end() && it->is_object()) {
    AutoChoice choice;
    take_text(*it, "preset", choice.preset);
    take_text(*it, "allowed", choice.allowed);
    take_bool(*it, "steppedUp", choice.stepped_up);
    r.auto_choice = choice;
  }
  take_text(row, "relativeDir", r.relative_dir);
  take_optional_text(row, "creationTime", r.creation_time);
  if (auto it = row.find("colour"); it != row.end() && it->is_object()) {
    ColourTags colour;
    take_optional_text(*it, "primaries", colour.colour_primaries);
    take_optional_text(*it, "transfer", colour.colour_transfer);
    take_optional_text(*it, "matrix", colour.colour_matrix);
    r.colour = colour;
  }
  take_bool(row, "drone", r.drone);
  take_bool(row, "substrate", r.substrate);
  return r;
}

}  // namespace vl
