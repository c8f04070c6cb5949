/*
 * Rewrites a parsed session in place after a portability check. Rows move to the source that was
 * found and get an offline flag, and the renames gathered on the way are carried into the clip
 * modes, key lists and proxy list, so that entries naming a path still meet their row. Next,
 * spellings that lead to one canonical path are aligned with the clip modes, and surplus ones are
 * removed. The order matters, because the duplicate pass judges the paths that the earlier passes
 * settled. The report and the relink flag are stored last.
 */
#include "sessions/portability_rows.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/unicode_text.h"
#include "sessions/job_open.h"
#include "core/paths.h"

namespace vl {

namespace {

using nlohmann::json;

// A failed lookup becomes an empty optional and the caller chooses what that means: move_rows
// falls back to the path as written, while the two spelling passes leave such a path out of their
// matching.
std::optional<std::string> canonical_of(const std::string& path) {
  auto canonical = canonical_path(path);
  if (!canonical) return std::nullopt;
  return *canonical;
}

// The pointer looks into the row's own string, so it must not be used after that row's "file" is
// assigned or the row is moved from. Null covers a row that is no object as well as a missing or
// non-text "file".
const std::string* text_file(const json& row) {
  if (!row.is_object()) return nullptr;
  auto it = row.find("file");
  return it != row.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// A row key renamed through the table: the text before the first "::" replaced.
void rename_keys(json& session, const char* list, const std::map<std::string, std::string>& renames) {
  auto it = session.find(list);
  if (it == session.end() || !it->is_array()) return;
  for (auto& key : *it) {
    if (!key.is_string()) continue;
    const std::string& text = key.get_ref<const std::string&>();
    size_t cut = text.find("::");
    if (cut == std::string::npos) continue;
    auto to = renames.find(text.substr(0, cut));
    // The right side is built in full before the assignment, which matters because text refers to
    // the string inside key. With "/a/x.mov" renamed to "/b/x.mov", the key "/a/x.mov::12" becomes
    // "/b/x.mov::12".
    if (to != renames.end()) key = to->second + text.substr(cut);
  }
}

// A clip-mode entry is an array with the file as its first element. As with text_file, the pointer
// lives only as long as that element is left alone.
const std::string* entry_file(const json& entry) {
  if (!entry.is_array() || entry.empty() || !entry[0].is_string()) return nullptr;
  return entry[0].get_ptr<const std::string*>();
}

// The row's sequence number for comparing spellings: a signed 64-bit integer, else -1.
int64_t spelling_seq(const json& row) {
  auto it = row.find("seq");
  if (it == row.end()) return -1;
  // The unsigned case has to come first, since is_number_integer also accepts unsigned values and
  // a plain get would turn one above the signed range negative.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(v) : -1;
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return -1;
}

// Fills renames with old and new text only where the two differ, so an empty map tells the caller
// that the other lists need no change.
void move_rows(json& session, const PortabilityReport& report, std::map<std::string, std::string>& renames) {
  auto rows = session.find("rows");
  if (rows == session.end() || !rows->is_array()) return;
  const std::set<std::string> resolved(report.resolved_paths.begin(), report.resolved_paths.end());
  for (auto& row : *rows) {
    if (!row.is_object()) continue;
    const std::string* file = text_file(row);
    // A copy, because assigning row["file"] below replaces the string that file points to.
    const std::string recorded = file ? *file : std::string();
    if (!report.resolved_source_paths.empty()) {
      auto found = report.resolved_source_paths.find(recorded);
      if (found != report.resolved_source_paths.end()) {
        std::string chosen = prefer_recorded_path(recorded, found->second);
        if (chosen != recorded) renames[recorded] = chosen;
        row["file"] = chosen;
      }
    }
    // Stays true for a row without a text "file", so such a row counts as offline.
    bool offline = true;
    if (const std::string* now = text_file(row)) {
      // The set lookup is an exact text match, so the path is first brought to its canonical
      // spelling, or kept as written when it has none, and then made valid UTF-8.
      std::string key = utf8_lossy(canonical_of(*now).value_or(*now));
      offline = resolved.count(key) == 0;
    }
    row["offline"] = offline;
  }
}

void rename_other_lists(json& session, const std::map<std::string, std::string>& renames) {
  if (auto modes = session.find("clipModes"); modes != session.end() && modes->is_array()) {
    // Renamed entries are placed before the others, so when a moved file lands on a path that
    // already has an entry, the moved one wins. With A renamed to B, [[B,1],[A,2]] becomes
    // [[B,2]].
    std::vector<json> renamed, others;
    for (auto& entry : *modes) {
      const std::string* file = entry_file(entry);
      if (file && renames.count(*file)) renamed.push_back(std::move(entry));
      else others.push_back(std::move(entry));
    }
    json rebuilt = json::array();
    std::set<std::string> placed;
    auto place = [&](json entry) {
      if (const std::string* file = entry_file(entry)) {
        // The first entry for a file is kept and later ones are dropped; entries without a
        // readable file skip this test and stay.
        if (!placed.insert(*file).second) return;
      }
      rebuilt.push_back(std::move(entry));
    };
    for (auto& entry : renamed) {
      entry[0] = renames.at(entry[0].get<std::string>());
      place(std::move(entry));
    }
    for (auto& entry : others) place(std::move(entry));
    *modes = std::move(rebuilt);
  }
  rename_keys(session, "editedKeys", renames);
  rename_keys(session, "approvedKeys", renames);
  if (auto proxies = session.find("needsProxies"); proxies != session.end() && proxies->is_array()) {
    for (auto& item : *proxies) {
      const std::string* file = text_file(item);
      if (!file) continue;
      auto to = renames.find(*file);
      if (to != renames.end()) item["file"] = to->second;
    }
  }
}

// Rows take over the spelling used in clipModes, not the other way round, and the edited and
// approved keys then follow the rows.
void realign_spellings(json& session) {
  auto modes = session.find("clipModes");
  if (modes == session.end() || !modes->is_array()) return;
  std::vector<std::string> mode_files;
  for (const auto& entry : *modes)
    if (const std::string* file = entry_file(entry)) mode_files.push_back(*file);
  if (mode_files.empty()) return;
  std::vector<std::pair<std::string, std::string>> by_canonical;  // first spelling wins
  for (const auto& file : mode_files) {
    auto canonical = canonical_of(file);
    if (!canonical) continue;
    // Compared one by one with same_path, because two canonical texts can differ and still count
    // as the same path.
    bool known = std::any_of(by_canonical.begin(), by_canonical.end(),
                             [&](const auto& p) { return same_path(p.first, *canonical); });
    if (!known) by_canonical.emplace_back(*canonical, file);
  }
  const std::set<std::string> mode_set(mode_files.begin(), mode_files.end());
  std::map<std::string, std::string> renames;
  if (auto rows = session.find("rows"); rows != session.end() && rows->is_array()) {
    for (auto& row : *rows) {
      const std::string* file = text_file(row);
      // A row that already uses some clip-mode spelling is left alone, even if another spelling of
      // that file came first in the list.
      if (!file || mode_set.count(*file)) continue;
      auto canonical = canonical_of(*file);
      if (!canonical) continue;
      for (const auto& [path, mode_file] : by_canonical) {
        if (!same_path(path, *canonical)) continue;
        if (mode_file != *file) {
          // Noted before the row is changed, because file points into the row and would dangle
          // after the assignment.
          renames[*file] = mode_file;
          row["file"] = mode_file;
        }
        break;
      }
    }
  }
  if (renames.empty()) return;
  rename_keys(session, "editedKeys", renames);
  rename_keys(session, "approvedKeys", renames);
}

// Groups the rows by canonical path and keeps one spelling per group. Rows and keys under the
// losing spellings are removed, not renamed. A file without a canonical path joins no group and
// stays.
void drop_duplicate_spellings(json& session) {
  auto rows = session.find("rows");
  if (rows == session.end() || !rows->is_array()) return;
  struct Spelling {
    std::string text;
    size_t rows = 0;
    int64_t seq = -1;
  };
  std::vector<std::pair<std::string, std::vector<Spelling>>> groups;
  for (const auto& row : *rows) {
    const std::string* file = text_file(row);
    if (!file) continue;
    auto canonical = canonical_of(*file);
    if (!canonical) continue;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return same_path(g.first, *canonical); });
    // Inserting can move the vector's storage, so group is set again from the returned iterator.
    if (group == groups.end()) group = groups.insert(groups.end(), {*canonical, {}});
    auto& spellings = group->second;
    auto spelling = std::find_if(spellings.begin(), spellings.end(), [&](const Spelling& s) { return s.text == *file; });
    const int64_t seq = spelling_seq(row);
    if (spelling == spellings.end()) spellings.push_back({*file, 1, seq});
    else {
      ++spelling->rows;
      spelling->seq = std::max(spelling->seq, seq);
    }
  }
  std::set<std::string> dropped, kept;
  for (const auto& [canonical, spellings] : groups) {
    if (spellings.size() < 2) continue;
    const Spelling* best = &spellings.front();
    for (const Spelling& s : spellings) {
      // More rows win, then the higher sequence number, then the text that sorts first. For two
      // spellings with 2 rows each and sequences 5 and 9, the second wins.
      if (s.rows != best->rows ? s.rows > best->rows : s.seq != best->seq ? s.seq > best->seq : s.text < best->text) best = &s;
    }
    kept.insert(best->text);
    for (const Spelling& s : spellings)
      if (&s != best) dropped.insert(s.text);
  }
  // Past this point elements are moved out of the session's arrays, so each array has to be
  // replaced as a whole.
  if (dropped.empty()) return;
  json left = json::array();
  for (auto& row : *rows) {
    const std::string* file = text_file(row);
    if (file && dropped.count(*file)) continue;
    left.push_back(std::move(row));
  }
  *rows = std::move(left);
  if (auto modes = session.find("clipModes"); modes != session.end() && modes->is_array()) {
    json left_modes = json::array();
    for (auto& entry : *modes) {
      const std::string* file = entry_file(entry);
      // The kept spelling loses its clip modes too, so a file that had several spellings ends up
      // with no clip-mode entry.
      if (file && (dropped.count(*file) || kept.count(*file))) continue;
      left_modes.push_back(std::move(entry));
    }
    *modes = std::move(left_modes);
  }
  for (const char* list : {"editedKeys", "approvedKeys"}) {
    auto it = session.find(list);
    if (it == session.end() || !it->is_array()) continue;
    json left_keys = json::array();
    for (auto& key : *it) {
      if (key.is_string()) {
        const std::string& text = key.get_ref<const std::string&>();
        size_t cut = text.find("::");
        if (cut != std::string::npos && dropped.count(text.substr(0, cut))) continue;
      }
      left_keys.push_back(std::move(key));
    }
    *it = std::move(left_keys);
  }
}

}  // namespace

void apply_portability_to_session(json& session, const PortabilityReport& report) {
  if (!report.enabled || !session.is_object()) return;
  std::map<std::string, std::string> renames;
  move_rows(session, report, renames);
  if (!renames.empty()) rename_other_lists(session, renames);
  realign_spellings(session);
  drop_duplicate_spellings(session);
  try {
    // dump throws on text that is not valid UTF-8; the session then records only that portability
    // is enabled.
    session["portablePaths"] = json::parse(portability_report_json(report).dump());
  } catch (const json::exception&) {
    session["portablePaths"] = json{{"enabled", true}};
  }
  session["relinkRequired"] = !report.unresolved_sources.empty();
}

}  // namespace vl
