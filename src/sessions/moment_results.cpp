/*
 * Rebuilds a job's moment results from its session rows and puts rows and results into session
 * order. rebuild_results walks the sorted rows, fills each field from the row, else from the
 * earlier result, else from a default, and drops rows that fail the admission test. The kept
 * results are then ranked against the keys of the same session, which gathers the moments of each
 * clip, and the notes about moved Outs are logged last. The ordering functions read an empty
 * moment label as "A".
 */
#include "sessions/moment_results.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include <fmt/format.h>

#include "base/utf8.h"
#include "jobfiles/append.h"
#include "jobfiles/job_file_read.h"
#include "core/paths.h"
#include "core/time_text.h"
#include "timeline/moment_checks.h"

namespace vl {

namespace {

using nlohmann::json;

std::string_view label_of(std::string_view moment) { return moment.empty() ? std::string_view("A") : moment; }

// The moment text of a row for ordering; "" when it is missing or not text.
std::string_view row_moment(const json& row) {
  if (!row.is_object()) return {};
  auto it = row.find("moment");
  if (it == row.end() || !it->is_string()) return {};
  // The view points into the row's own string, so the session must stay alive and unchanged while
  // it is used.
  return it->get_ref<const std::string&>();
}

// Doubles in their total order (-NaN < -inf < … < -0 < +0 < … < inf < NaN).
int64_t total_order_key(double value) {
  int64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // Bit patterns of negative doubles grow with magnitude, so flipping all bits but the sign
  // reverses them: -0.0 becomes -1, just below +0.0 at 0. Comparing these integers gives a strict
  // order even with a NaN, which sorting needs.
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

// Null means the key is missing; a key that holds JSON null still gives a pointer. rebuild_results
// relies on the difference for "dest".
const json* member(const json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

std::optional<double> number_at(const json& row, const char* key) {
  const json* v = member(row, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<bool> bool_at(const json& row, const char* key) {
  const json* v = member(row, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::string> text_at(const json& row, const char* key) {
  const json* v = member(row, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A non-negative integer's lowest 32 bits.
std::optional<uint32_t> u32_at(const json& row, const char* key) {
  const json* v = member(row, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return static_cast<uint32_t>(v->get<uint64_t>());
  // Covers a non-negative value stored as signed, which can occur in JSON built in code and not
  // parsed. A fractional type such as 1920.0 is refused.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint32_t>(v->get<int64_t>());
  return std::nullopt;
}

// The standard library has no hash for a pair, so the maps keyed by RowKey need this one. The
// second hash is mixed with shifts of the first, so swapping the two texts normally changes the
// result.
struct KeyHash {
  size_t operator()(const RowKey& key) const {
    size_t h = std::hash<std::string>{}(key.first);
    return h ^ (std::hash<std::string>{}(key.second) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  }
};

// Notes of moved Outs, appended once each to data/exports.log.
void log_clamp_notes(const std::string& job_folder, const std::vector<std::string>& notes) {
  if (notes.empty()) return;
  const std::string data = child_path(job_folder, "data");
  // Without a data folder the notes are dropped; the folder is not made here.
  if (!stat_is_folder(data)) return;
  const std::string log = child_path(data, "exports.log");
  std::string text;
  // If the log cannot be read, is over the cap or is not UTF-8, `text` stays empty and the notes
  // count as new.
  if (auto bytes = read_job_file_limited(log, kJobFileReadCap); bytes.ok() && is_valid_utf8(*bytes)) text = std::move(*bytes);
  std::string line;
  for (const std::string& note : notes) {
    // A note carries the clip's label and the length of the overrun, so loading the same job again
    // finds the same text and skips it. A different overrun makes a different note.
    if (text.find(note) != std::string::npos) continue;
    line += " \u00B7 " + note;
  }
  if (line.empty()) return;
  // All new notes share one stamped line. A failed append is ignored, so it cannot stop the load.
  line = local_log_stamp(std::time(nullptr)) + " \u00B7 on load" + line + "\n";
  (void)append_job_line(job_folder, log, line);
}

}  // namespace

bool moment_label_less(std::string_view a, std::string_view b) {
  a = label_of(a);
  b = label_of(b);
  // Length decides first, so "Z" comes before "AA", which a plain text comparison would reverse.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

std::vector<const json*> rows_in_session_order(const json& session) {
  std::vector<const json*> out;
  if (!session.is_object()) return out;
  auto rows = session.find("rows");
  if (rows == session.end() || !rows->is_array()) return out;
  // Holds the sort keys of one row, worked out once. The label view and the row pointer both refer
  // into the session, so the returned pointers are valid only as long as it is.
  struct Entry {
    int64_t seq_key;
    std::string_view moment;
    size_t position;
    const json* row;
  };
  std::vector<Entry> entries;
  entries.reserve(rows->size());
  size_t position = 0;
  for (const json& row : *rows) {
    // A row without a numeric "seq" takes its position and is mixed in with the others: rows with
    // seq 5, none and 0 get 5, 1 and 0, and come out in reverse.
    double seq = static_cast<double>(position);
    if (row.is_object()) {
      if (auto n = number_at(row, "seq")) seq = *n;
    }
    entries.push_back({total_order_key(seq), row_moment(row), position, &row});
    ++position;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.seq_key != b.seq_key) return a.seq_key < b.seq_key;
    // Labels are equal when neither is less than the other, as with "" and "A"; the position then
    // decides, so no two rows tie.
    if (moment_label_less(a.moment, b.moment)) return true;
    if (moment_label_less(b.moment, a.moment)) return false;
    return a.position < b.position;
  });
  out.reserve(entries.size());
  for (const Entry& e : entries) out.push_back(e.row);
  return out;
}

std::vector<RowKey> ordered_row_keys(const json& session) {
  std::vector<RowKey> keys;
  for (const json* row : rows_in_session_order(session)) {
    if (!row->is_object()) continue;
    auto file = text_at(*row, "file");
    if (!file) continue;
    // rebuild_results stores the trimmed file in its results, and index_rows_by_clip_moment
    // compares the texts exactly, so the keys must be trimmed the same way.
    std::string trimmed(trim_unicode_space(*file));
    if (trimmed.empty()) continue;
    keys.emplace_back(std::move(trimmed), std::string(row_moment(*row)));
  }
  return keys;
}

std::vector<MomentResult> index_rows_by_clip_moment(const std::vector<MomentResult>& results,
                                                    const std::vector<RowKey>& keys) {
  std::unordered_map<std::string, size_t> file_position;
  std::unordered_map<RowKey, size_t, KeyHash> pair_position;
  file_position.reserve(keys.size());
  pair_position.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    // try_emplace keeps the first index, so a file that appears again later still ranks by its
    // first row.
    file_position.try_emplace(keys[i].first, i);
    // The label is normalised here and in the lookup below, so a result with an empty moment
    // matches a key that says "A".
    pair_position.try_emplace(RowKey{keys[i].first, std::string(label_of(keys[i].second))}, i);
  }
  // The largest size_t, so anything without a key sorts after everything with one.
  constexpr size_t kNone = SIZE_MAX;
  struct Ranked {
    size_t file;
    size_t pair;
    const MomentResult* result;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(results.size());
  for (const MomentResult& r : results) {
    auto f = file_position.find(r.file);
    auto p = pair_position.find(RowKey{r.file, std::string(label_of(r.moment))});
    ranked.push_back({f == file_position.end() ? kNone : f->second, p == pair_position.end() ? kNone : p->second, &r});
  }
  // With keys (x, A), (y, A), (x, B), file x ranks 0 and y ranks 1. The results become x A at (0,
  // 0), x B at (0, 2) and y A at (1, 1), so x's moments stand together although y's row lay
  // between them.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.file != b.file) return a.file < b.file;
    if (a.pair != b.pair) return a.pair < b.pair;
    if (moment_label_less(a.result->moment, b.result->moment)) return true;
    if (moment_label_less(b.result->moment, a.result->moment)) return false;
    // The files can differ here only when neither has a key, since each file with a key has its
    // own first index.
    return a.result->file < b.result->file;
  });
  std::vector<MomentResult> out;
  out.reserve(ranked.size());
  for (const Ranked& r : ranked) out.push_back(*r.result);
  return out;
}

// Both texts are required in an object, while "steppedUp" may be missing. If it is there it must
// be a boolean, and even null is an error.
Result<AutoChoice> auto_choice_from_json(const json& value) {
  AutoChoice choice;
  if (value.is_object()) {
    auto preset = text_at(value, "preset");
    auto allowed = text_at(value, "allowed");
    if (!preset) return err("autoChoice needs a text preset");
    if (!allowed) return err("autoChoice needs a text allowed");
    choice.preset = *preset;
    choice.allowed = *allowed;
    if (const json* stepped = member(value, "steppedUp")) {
      if (!stepped->is_boolean()) return err("autoChoice steppedUp must be a boolean");
      choice.stepped_up = stepped->get<bool>();
    }
    return choice;
  }
  // The list form has the boolean in the middle: ["p", true, "q"] gives preset p, stepped up,
  // allowed q.
  if (value.is_array() && value.size() == 3 && value[0].is_string() && value[1].is_boolean() && value[2].is_string()) {
    choice.preset = value[0].get<std::string>();
    choice.stepped_up = value[1].get<bool>();
    choice.allowed = value[2].get<std::string>();
    return choice;
  }
  return err("autoChoice must be an object or a list of three");
}

std::vector<MomentResult> rebuild_results(const std::string& job_folder, const json& session,
                                          const std::vector<MomentResult>& previous) {
  std::vector<MomentResult> results;
  std::vector<std::string> notes;
  static const MomentResult kDefaults{};
  // The first previous result of each (file, moment): what a scan in order would find.
  std::unordered_map<RowKey, const MomentResult*, KeyHash> first_previous;
  first_previous.reserve(previous.size());
  for (const MomentResult& p : previous) first_previous.try_emplace(RowKey{p.file, p.moment}, &p);
  for (const json* row_ptr : rows_in_session_order(session)) {
    const json& row = *row_ptr;
    if (!row.is_object()) continue;
    auto file = text_at(row, "file");
    if (!file) continue;
    const std::string moment = text_at(row, "moment").value_or("");
    // Here "" and "A" are different keys, unlike in the ordering functions.
    auto found = first_previous.find(RowKey{*file, moment});
    const MomentResult* prev = found == first_previous.end() ? nullptr : found->second;
    std::string trimmed(trim_unicode_space(*file));
    if (trimmed.empty()) continue;
    // With no earlier result this refers to the shared defaults, so the fields below need no null
    // check. The pointer `prev` is still used where the default must differ from the struct's own.
    const MomentResult& base = prev ? *prev : kDefaults;
    MomentResult r;
    r.file = std::move(trimmed);
    r.moment = moment;
    r.clip = text_at(row, "clip").value_or(prev ? prev->clip : std::string());
    r.src_fps = number_at(row, "srcFps").value_or(base.src_fps);
    r.width = u32_at(row, "width").value_or(base.width);
    r.height = u32_at(row, "height").value_or(base.height);
    r.analysis_width = u32_at(row, "analysisWidth").value_or(base.analysis_width);
    // "srcDuration" wins over "durationSeconds", and the earlier result is used only when neither
    // is a number.
    if (auto d = number_at(row, "srcDuration")) {
      r.src_duration = *d;
    } else {
      r.src_duration = number_at(row, "durationSeconds").value_or(base.src_duration);
    }
    r.in = number_at(row, "inS").value_or(base.in);
    r.out = number_at(row, "outS").value_or(base.out);
    r.score = number_at(row, "score").value_or(base.score);
    r.confident = bool_at(row, "confident").value_or(base.confident);
    r.substrate = bool_at(row, "substrate").value_or(base.substrate);
    r.drone = bool_at(row, "drone").value_or(base.drone);
    r.aqua = bool_at(row, "extra").value_or(base.aqua);
    // A row without a flag or an earlier result becomes "low", which the admission test accepts.
    r.flag = text_at(row, "flag").value_or(prev ? prev->flag : std::string("low"));
    // Only a missing key inherits the earlier dest. A key holding null or another type clears it,
    // which lets a row take a dest away.
    if (const json* dest = member(row, "dest")) {
      r.dest = dest->is_string() ? std::optional<std::string>(dest->get<std::string>()) : std::nullopt;
    } else {
      r.dest = base.dest;
    }
    auto relative = text_at(row, "relativeDir");
    // An empty text counts as missing and falls back too.
    r.relative_dir = relative && !relative->empty() ? *relative : base.relative_dir;
    auto primary = bool_at(row, "primary");
    // Tests whether the row has a value, not whether it is true, so a primary of false overrides
    // an earlier true.
    r.primary = primary ? primary : base.primary;
    auto moment_min = number_at(row, "momentMin");
    r.moment_min = moment_min ? moment_min : base.moment_min;
    // Set before the row is read, so a choice that does not decode leaves the earlier one in
    // place.
    r.auto_choice = base.auto_choice;
    if (const json* choice = member(row, "autoChoice")) {
      if (auto read = auto_choice_from_json(*choice)) r.auto_choice = *read;
    }
    // These two are not read from the row; they come from the earlier result or stay at the
    // defaults.
    r.colour = base.colour;
    r.creation_time = base.creation_time;

    // The clip text can still be empty at this point, when neither the row nor an earlier result
    // gave one, and such a row is dropped. The finite tests are needed besides the last one, since
    // an infinite Out would be greater than any finite In.
    const bool admitted = is_absolute_source_path(r.file) && !trim_unicode_space(r.clip).empty() &&
                          (r.flag == "ok" || r.flag == "review" || r.flag == "low" || r.flag == "xml") &&
                          std::isfinite(r.in) && std::isfinite(r.out) && r.out > r.in;
    if (!admitted) continue;
    std::optional<MomentResult> clamped = clamp_moment_out(r);
    if (!clamped) {
      results.push_back(std::move(r));
    } else if (clamped->out != r.out) {
      // The overrun is taken from the Out before the clamp: an Out of 10.033 on a clip of 10 s is
      // noted as 0.033 s.
      notes.push_back(fmt::format("{} ended {:.3f} s after the clip; its Out is now the clip's end", left_out_label(r),
                                  r.out - r.src_duration));
      results.push_back(std::move(*clamped));
    } else {
      results.push_back(std::move(*clamped));
    }
  }
  // The rows were already walked in session order, but rows of different clips may alternate
  // there; this brings the moments of each clip together.
  std::vector<MomentResult> ordered = index_rows_by_clip_moment(results, ordered_row_keys(session));
  log_clamp_notes(job_folder, notes);
  return ordered;
}

}  // namespace vl
