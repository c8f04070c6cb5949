/*
 * Converts the originals store between its JSON form and its structs, and reads it from
 * data/originals.json in a job folder. The readers throw ShapeError at the first value of the
 * wrong shape, and the public functions turn that into an error result, so a store is returned
 * whole or not at all. The writers build ordered objects whose member names must agree with those
 * the readers look for. Unknown members are skipped on reading and therefore are not written back.
 */
#include "jobfiles/originals_store.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "jobfiles/job_file_read.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "jobfiles/needs_proxies.h"

namespace vl {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A value of the wrong shape; its message is the reader's answer.
struct ShapeError {
  std::string message;
};

// A null where text belongs gives "invalid type: null, expected a string". Being noreturn lets
// read_size and read_version end with this call and no return value.
[[noreturn]] void wrong_type(const json& value, std::string_view expected) {
  throw ShapeError{fmt::format("invalid type: {}, expected {}", value.type_name(), expected)};
}

std::string read_text(const json& value) {
  if (!value.is_string()) wrong_type(value, "a string");
  return value.get<std::string>();
}

// Null means no text; any other value that is not a string is still refused.
std::optional<std::string> read_optional_text(const json& value) {
  if (value.is_null()) return std::nullopt;
  return read_text(value);
}

bool read_bool(const json& value) {
  if (!value.is_boolean()) wrong_type(value, "a boolean");
  return value.get<bool>();
}

// The parser holds non-negative integers as unsigned, so parsed input that reaches the second test
// is negative: -5 gives "invalid value: -5, expected a u64", while 1.5 is reported as a wrong
// type.
uint64_t read_size(const json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    throw ShapeError{fmt::format("invalid value: {}, expected a u64", value.get<int64_t>())};
  }
  wrong_type(value, "a u64");
}

int read_version(const json& value) {
  if (value.is_number_unsigned() && value.get<uint64_t>() <= 255) return static_cast<int>(value.get<uint64_t>());
  // This test is true for unsigned numbers as well, so it catches both 256 and -1 as out of range
  // and leaves fractions and other types to wrong_type.
  if (value.is_number_integer()) {
    throw ShapeError{fmt::format("invalid value: {}, expected a u8 (0 to 255)", value.dump())};
  }
  wrong_type(value, "a u8 (0 to 255)");
}

std::vector<std::string> read_text_list(const json& value) {
  if (!value.is_array()) wrong_type(value, "a sequence");
  std::vector<std::string> list;
  list.reserve(value.size());
  for (const auto& item : value) list.push_back(read_text(item));
  return list;
}

// Calls `member` for every (name, value) of a record object.
template <class F>
void each_member(const json& value, std::string_view record, F&& member) {
  // The record's name goes into the message: an array in place of a link gives "invalid type:
  // array, expected struct Link".
  if (!value.is_object()) wrong_type(value, fmt::format("struct {}", record));
  for (const auto& [name, item] : value.items()) member(name, item);
}

// No member is required: a missing one keeps the struct's default, but one that is present with
// the wrong type fails the whole read.
Original read_original(const json& value) {
  Original o;
  each_member(value, "Original", [&](const std::string& name, const json& v) {
    if (name == "path") o.path = read_text(v);
    else if (name == "stem") o.stem = read_text(v);
    else if (name == "folder") o.folder = read_text(v);
    else if (name == "size") o.size = read_size(v);
    else if (name == "sidecarPresent") o.sidecar_present = read_bool(v);
    else if (name == "sidecarPath") o.sidecar_path = read_optional_text(v);
    else if (name == "format") o.format = read_text(v);
    else if (name == "timecode") o.timecode = read_text(v);
    else if (name == "reel") o.reel = read_text(v);
  });
  return o;
}

Link read_link(const json& value) {
  Link link;
  // These flags tell a missing member from one that holds empty text, which is accepted. A missing
  // confidence is not an error and keeps its default.
  bool original = false, matched = false, confirmed = false;
  each_member(value, "Link", [&](const std::string& name, const json& v) {
    if (name == "originalPath") link.original_path = read_text(v), original = true;
    else if (name == "matchedBy") link.matched_by = read_text(v), matched = true;
    else if (name == "confirmedAt") link.confirmed_at = read_text(v), confirmed = true;
    else if (name == "confidence") link.confidence = read_text(v);
  });
  if (!original) throw ShapeError{"missing field `originalPath`"};
  if (!matched) throw ShapeError{"missing field `matchedBy`"};
  if (!confirmed) throw ShapeError{"missing field `confirmedAt`"};
  return link;
}

MatchRow read_match_row(const json& value) {
  MatchRow row;
  each_member(value, "MatchRow", [&](const std::string& name, const json& v) {
    // Names are resolved through the table in match_row_field, so a new field needs an entry
    // there, a case here and a member in match_row_object.
    auto field = match_row_field(name);
    if (!field) return;
    switch (*field) {
      case MatchRowField::analysed_path: row.analysed_path = read_text(v); break;
      case MatchRowField::original_path: row.original_path = read_optional_text(v); break;
      case MatchRowField::matched_by: row.matched_by = read_text(v); break;
      case MatchRowField::confidence: row.confidence = read_text(v); break;
      case MatchRowField::candidates: row.candidates = read_text_list(v); break;
      case MatchRowField::sidecar_present: row.sidecar_present = read_bool(v); break;
      case MatchRowField::reviewed: row.reviewed = read_bool(v); break;
      case MatchRowField::search_scope: row.search_scope = read_text(v); break;
    }
  });
  return row;
}

ProxySet read_proxy_set(const json& value) {
  ProxySet set;
  each_member(value, "ProxySet", [&](const std::string& name, const json& v) {
    if (name == "folder") set.folder = read_text(v);
    else if (name == "signal") set.signal = read_text(v);
    else if (name == "answer") set.answer = read_text(v);
  });
  return set;
}

// Reads an object of records under their own keys. A key is not compared with the paths inside its
// record, and one bad record fails the whole map.
template <class T, class F>
std::map<std::string, T> read_map(const json& value, F&& read_record) {
  if (!value.is_object()) wrong_type(value, "a map");
  std::map<std::string, T> map;
  for (const auto& [key, item] : value.items()) map[key] = read_record(item);
  return map;
}

OriginalsStore read_store(const json& value) {
  OriginalsStore store;
  // The presence of a "version" member selects the current form, whatever its value. A value that
  // is not an object also takes this branch, where read_map refuses it with "expected a map".
  if (!value.is_object() || !value.contains("version")) {
    // The legacy form: the whole value is the links object.
    store.links = read_map<Link>(value, read_link);
    return store;
  }
  // Sections may be absent and then keep their defaults; their order does not matter, as none
  // depends on another.
  for (const auto& [name, v] : value.items()) {
    if (name == "version") store.version = read_version(v);
    else if (name == "originals") store.originals = read_map<Original>(v, read_original);
    else if (name == "links") store.links = read_map<Link>(v, read_link);
    else if (name == "reviews") store.reviews = read_map<MatchRow>(v, read_match_row);
    else if (name == "proxySets") store.proxy_sets = read_map<ProxySet>(v, read_proxy_set);
    else if (name == "searchNotes") store.search_notes = read_text_list(v);
    else if (name == "manualFolders") store.manual_folders = read_text_list(v);
  }
  return store;
}

// No text is written as null, not left out, and read_optional_text turns it back into none.
ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

ordered_json text_list(const std::vector<std::string>& list) {
  // Started as an array so that an empty list is written as "[]"; a default value would be written
  // as null.
  ordered_json array = ordered_json::array();
  for (const auto& item : list) array.push_back(item);
  return array;
}

}  // namespace

std::optional<MatchRowField> match_row_field(std::string_view name) {
  static constexpr std::pair<std::string_view, MatchRowField> kFields[] = {
      {"analysedPath", MatchRowField::analysed_path}, {"originalPath", MatchRowField::original_path},
      {"matchedBy", MatchRowField::matched_by},       {"confidence", MatchRowField::confidence},
      {"candidates", MatchRowField::candidates},      {"sidecarPresent", MatchRowField::sidecar_present},
      {"reviewed", MatchRowField::reviewed},          {"searchScope", MatchRowField::search_scope},
  };
  // Exact, case-sensitive comparison; "AnalysedPath" finds nothing.
  for (const auto& [text, field] : kFields) {
    if (text == name) return field;
  }
  return std::nullopt;
}

std::string json_error_words(std::string_view what) {
  if (what.rfind("[json.exception", 0) == 0) {
    if (auto tag = what.find("] "); tag != std::string_view::npos) what.remove_prefix(tag + 2);
  }
  return std::string(what);
}

Result<OriginalsStore> read_originals_registry(const std::string& job_folder) {
  const std::string path = child_path(job_folder, "data/originals.json");
  struct stat st {};
  // A job without this file has an empty store, which is a success. A file that exists but cannot
  // be read or parsed is an error, so callers can tell the two apart.
  if (::stat(path.c_str(), &st) != 0) return OriginalsStore{};
  auto bytes = read_job_file_limited(path, kJobFileReadCap);
  if (!bytes) return err(bytes.error());
  // Checked on the raw text, before the parser builds a value whose depth later code would have to
  // walk.
  if (auto deep = json_nesting_error(*bytes)) return err(fmt::format("Cannot read originals.json: {}", *deep));
  json value;
  try {
    value = json::parse(*bytes);
  } catch (const json::parse_error& e) {
    return err(fmt::format("Cannot read originals.json: {}", json_error_words(e.what())));
  }
  return originals_store_from_value(value);
}

// Stops ShapeError from leaving this source file; its message becomes the error text unchanged.
Result<OriginalsStore> originals_store_from_value(const json& value) {
  try {
    return read_store(value);
  } catch (const ShapeError& e) {
    return err(e.message);
  }
}

// Reads a single row by the same rules as a row under "reviews" in the store, and also turns
// exceptions of the JSON library into error results.
Result<MatchRow> match_row_from_value(const json& value) {
  try {
    return read_match_row(value);
  } catch (const ShapeError& e) {
    return err(e.message);
  } catch (const json::exception& e) {
    return err(json_error_words(e.what()));
  }
}

// Writes all eight fields, including empty ones; the order given here is the order in the text,
// because ordered_json keeps insertion order.
ordered_json match_row_object(const MatchRow& r) {
  return ordered_json{{"analysedPath", r.analysed_path}, {"originalPath", optional_text(r.original_path)},
                      {"matchedBy", r.matched_by},       {"confidence", r.confidence},
                      {"candidates", text_list(r.candidates)}, {"sidecarPresent", r.sidecar_present},
                      {"reviewed", r.reviewed},          {"searchScope", r.search_scope}};
}

ordered_json originals_store_object(const OriginalsStore& store) {
  // Each section starts as an object so that a store without entries writes "{}" and not null. The
  // maps are walked in key order, so equal stores give equal text.
  ordered_json originals = ordered_json::object();
  for (const auto& [key, o] : store.originals) {
    originals[key] = ordered_json{{"path", o.path},     {"stem", o.stem},
                                  {"folder", o.folder}, {"size", o.size},
                                  {"sidecarPresent", o.sidecar_present}, {"sidecarPath", optional_text(o.sidecar_path)},
                                  {"format", o.format}, {"timecode", o.timecode},
                                  {"reel", o.reel}};
  }
  ordered_json links = ordered_json::object();
  for (const auto& [key, l] : store.links) {
    links[key] = ordered_json{{"originalPath", l.original_path}, {"matchedBy", l.matched_by},
                              {"confirmedAt", l.confirmed_at}, {"confidence", l.confidence}};
  }
  ordered_json reviews = ordered_json::object();
  for (const auto& [key, r] : store.reviews) reviews[key] = match_row_object(r);
  ordered_json sets = ordered_json::object();
  for (const auto& [key, s] : store.proxy_sets) {
    sets[key] = ordered_json{{"folder", s.folder}, {"signal", s.signal}, {"answer", s.answer}};
  }
  return ordered_json{{"version", store.version},         {"originals", std::move(originals)},
                      {"links", std::move(links)},         {"reviews", std::move(reviews)},
                      {"proxySets", std::move(sets)},      {"searchNotes", text_list(store.search_notes)},
                      {"manualFolders", text_list(store.manual_folders)}};
}

Result<std::string> originals_store_json(const OriginalsStore& store) {
  // nlohmann's two-space layout is the file's: "{}" and "[]" for empty values, ": " after keys,
  // only quotes, backslashes and controls escaped, no line end at the close.
  try {
    // With the default handler, dump throws on text that is not valid UTF-8; the catch below turns
    // this into an error, so no altered path is written.
    return originals_store_object(store).dump(2);
  } catch (const ordered_json::exception& e) {
    return err(fmt::format("Cannot write originals.json: {}", e.what()));
  }
}

// Adds the store and its list of originals without proxies to the caller's object. Without a
// regular originals.json the object is left untouched and the result is a success; a failed read
// also leaves it as it was, because members are set after the store has been read.
Status originals_store_value(const std::string& job_folder, nlohmann::json& object) {
  if (!stat_is_regular(child_path(job_folder, "data/originals.json"))) return {};
  auto store = read_originals_registry(job_folder);
  if (!store) return err(store.error());
  // Anything other than an object, such as null, is replaced by an empty object, and its former
  // value is lost.
  if (!object.is_object()) object = nlohmann::json::object();
  object["needsProxies"] = needs_proxies_json(originals_store_rows(*store));
  // Goes through text to turn the ordered value into a plain json value, whose keys are sorted, so
  // the insertion order used for the file does not carry over.
  object["originalsStore"] = json::parse(originals_store_object(*store).dump());
  return {};
}

}  // namespace vl
