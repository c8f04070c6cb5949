/*
 * Writes, reads and merges the job's data/report.csv. Reading goes through scan_report_table and
 * turns usable rows into JSON objects, adding source files from data/guards and the ramps found on
 * disk. Per-run reports have 15 columns; table_fields_from_run_row converts their rows to the
 * table's 12, and the fold merges them and commits the new table together with the list of reports
 * it took in. Columns are addressed by position, so the writer, the converter, the fold and the
 * reader have to change together.
 */
#include "timeline/report_table.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>

#include "jobfiles/cloud.h"
#include "jobfiles/guards.h"
#include "jobfiles/job_file_read.h"
#include "jobfiles/journal.h"
#include "mediatools/report_merge.h"
#include "base/utf8.h"
#include "core/paths.h"
#include "timeline/xml_text.h"
#include "core/json_text.h"

namespace vl {

namespace {


// Fixed-point with three decimals; "NaN", "inf" and "-inf" for the values that are not finite.
std::string decimal3(double value) {
  // fmt would write NaN in lower case, so the spelling is fixed here.
  if (std::isnan(value)) return "NaN";
  return fmt::format("{:.3f}", value);
}

}  // namespace

// The column order is name, fps, duration, in, out, kept length, score, confident, flag, folder,
// destination, width. The kept length is computed as out − in. Text columns are quoted because
// they may hold commas, quotes or line breaks; a missing destination becomes an empty quoted
// field.
std::string report_table_text(const std::vector<MomentResult>& rows) {
  std::string text = std::string(kReportTableHeader) + "\n";
  for (const MomentResult& row : rows) {
    text += csv_quoted(xml_clip_name(row));
    for (double value : {row.src_fps, row.src_duration, row.in, row.out, row.out - row.in, row.score}) {
      text += ',' + decimal3(value);
    }
    text += row.confident ? ",true," : ",false,";
    text += csv_quoted(row.flag) + ',' + csv_quoted(row.relative_dir) + ',' + csv_quoted(row.dest.value_or("")) + ',';
    text += std::to_string(row.analysis_width) + "\n";
  }
  return text;
}

void write_report_csv(const std::string& job_folder, const std::vector<MomentResult>& rows) {
  write_report_csv(job_folder, rows, {});
}

void write_report_csv(const std::string& job_folder, const std::vector<MomentResult>& rows,
                      const std::vector<std::string>& consumed_reports) {
  // When both tests hold, nothing is written and no data folder is created.
  if (portable_paths_enabled() && is_shared_cloud_job(job_folder)) return;
  const std::string data = child_path(job_folder, "data");
  (void)create_job_directory(job_folder, data);
  const std::string target = child_path(data, "report.csv");
  // Without consumed reports a single file write is enough. Otherwise the table and the list of
  // reports go into one commit call, because the reports' rows now live in the table.
  if (consumed_reports.empty()) {
    (void)write_job_file(job_folder, target, report_table_text(rows));
    return;
  }
  (void)commit_job_file_changes(job_folder, {{target, report_table_text(rows)}}, consumed_reports);
}


}  // namespace vl

namespace vl {

namespace {

using nlohmann::json;

// None means that the folder could not be opened, as opposed to an empty list. The names come in
// the order readdir gives them, which is not sorted, so a caller must not rely on it.
std::optional<std::vector<std::string>> folder_names(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

// Clip name → source file from data/guards/*.json (a later entry wins).
std::map<std::string, std::string> guard_map(const std::string& job_folder) {
  std::map<std::string, std::string> map;
  const std::string guards = child_path(job_folder, "data/guards");
  auto names = folder_names(guards);
  if (!names) return map;
  for (const std::string& name : *names) {
    if (name.size() <= 5 || !name.ends_with(".json") || name.rfind('.') == 0) continue;
    auto bytes = read_job_file_limited(child_path(guards, name), kJobFileReadCap);
    // A guard that cannot be read, is not UTF-8 or lacks one of its two strings is passed over;
    // the other guards still count.
    if (!bytes || !is_valid_utf8(*bytes)) continue;
    json doc = parse_json_or_discarded(*bytes);
    if (doc.is_discarded() || !doc.is_object()) continue;
    auto clip = doc.find("clip");
    auto file = doc.find("file");
    if (clip == doc.end() || file == doc.end() || !clip->is_string() || !file->is_string()) continue;
    map[clip->get<std::string>()] = file->get<std::string>();
  }
  return map;
}

// Blank text and text with anything after the number give 0. "inf" and "NaN", which decimal3 may
// have written, are read back as such, so callers have to expect values that are not finite.
double parse_number(std::string_view text) {
  std::string trimmed(trim_unicode_space(text));
  if (trimmed.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(trimmed.c_str(), &end);
  if (end == trimmed.c_str() || *end != '\0') return 0;
  return value;
}

// JSON has no notation for NaN or infinity, so they become null.
json number_json(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

// Shapes and paces of the rendered ramps of a trim: <stem>_<shape>[_…]_<pace>[_NNN].mov in
// "ramps" beside the trim's folder.
void find_ramps(const std::string& dest, json& row) {
  auto name = file_name_of(dest);
  auto parent = parent_path(dest);
  if (!name || !parent || parent->empty()) return;
  const size_t dot = name->rfind('.');
  // A dot at the very start does not begin an extension, so such a name is kept whole as the stem.
  const std::string stem = dot == std::string::npos || dot == 0 ? *name : name->substr(0, dot);
  if (stem.empty()) return;
  auto grand = parent_path(*parent);
  // For a trim at /job/trims/a.mov this is /job/ramps.
  const std::string folder = child_path(grand ? *grand : std::string(), "ramps");
  auto names = folder_names(folder);
  if (!names) return;
  const std::string prefix = stem + "_";
  static const std::set<std::string> kShapes{"easein", "easeout", "easeinout", "middle"};
  static const std::set<std::string> kPaces{"slow", "medium", "fast"};
  for (const std::string& entry : *names) {
    // The 4 is the length of ".mov". Checking the size first keeps the length computed for the
    // middle part from wrapping below zero.
    if (entry.size() < prefix.size() + 4 || entry.rfind(prefix, 0) != 0 || !entry.ends_with(".mov")) continue;
    // With the stem "clip", "clip_easein_slow_002.mov" leaves "easein_slow_002". It splits into
    // three pieces, the three-digit counter is dropped, and "easein" and "slow" remain as shape
    // and pace.
    std::string middle = entry.substr(prefix.size(), entry.size() - prefix.size() - 4);
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
      size_t cut = middle.find('_', start);
      pieces.push_back(middle.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
      if (cut == std::string::npos) break;
      start = cut + 1;
    }
    const std::string& last = pieces.back();
    if (last.size() == 3 && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      pieces.pop_back();
    }
    if (pieces.empty()) continue;
    const std::string& shape = pieces.front();
    const std::string& pace = pieces.back();
    // A single piece is both front and back, and since no word is in both sets it is refused here.
    // Pieces between the shape and the pace are ignored.
    if (!kShapes.count(shape) || !kPaces.count(pace)) continue;
    json& ramps = row["ramps"];
    // A shape is listed once however many paces it has, while the path is stored per pair, such as
    // "easein|slow". A later file with the same pair replaces the earlier path.
    if (std::find(ramps.begin(), ramps.end(), json(shape)) == ramps.end()) ramps.push_back(shape);
    row["rampPaths"][shape + "|" + pace] = child_path(folder, entry);
  }
}

}  // namespace

// A quote inside the text is doubled, which scan_report_table turns back into one.
std::string csv_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Walks the text once in two states: inside quotes, commas and line feeds are data; outside, they
// end a field. The value has its quotes removed, while end is an offset into the raw text, just
// before the separator. The field is reset after each call, so take must copy whatever it wants to
// keep.
void scan_report_table(std::string_view text, const std::function<void(const TableField&)>& take) {
  TableField field;
  bool quoted = false;
  size_t in_record = 0;  // fields handed on since the last record end
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        // Two quotes in a row inside a quoted part stand for one, and the second is skipped so
        // that it does not close the part.
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field.value += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field.value += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == ',' || c == '\n') {
      field.end = i;
      field.ends_record = c == '\n';
      // The carriage return of a CRLF line end was collected as data, so it is taken off both the
      // value and the range.
      if (field.ends_record && !field.value.empty() && field.value.back() == '\r') {
        field.value.pop_back();
        --field.end;
      }
      take(field);
      in_record = field.ends_record ? 0 : in_record + 1;
      field = TableField{};
      field.begin = i + 1;
    } else {
      field.value += c;
    }
  }
  // Closes a last record that has no line feed. The count covers an empty last field: "a," still
  // yields two fields, while a text that ends in a line feed yields no extra record.
  if (!field.value.empty() || in_record > 0) {
    field.end = text.size();
    field.ends_record = true;
    if (!field.value.empty() && field.value.back() == '\r') {
      field.value.pop_back();
      // The carriage return may have stood inside quotes, so the range shrinks only when it really
      // is the last byte of the text.
      if (field.end > field.begin && text[field.end - 1] == '\r') --field.end;
    }
    take(field);
  }
}

std::vector<std::vector<std::string>> report_table_records(const std::string& text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> fields;
  scan_report_table(text, [&](const TableField& field) {
    fields.push_back(field.value);
    if (field.ends_record) {
      records.push_back(std::move(fields));
      // A moved-from vector has unspecified contents, so it is cleared before the next record is
      // collected.
      fields.clear();
    }
  });
  return records;
}

Result<json> read_report_csv(const std::string& job_folder, const std::string* table_text) {
  std::optional<std::string> bytes;
  // A table handed in by the caller replaces the file, which is then not read at all.
  if (table_text) bytes = *table_text;
  else if (auto read = read_job_file_limited(child_path(job_folder, "data/report.csv"), kJobFileReadCap)) bytes = std::move(*read);
  if (!bytes || !is_valid_utf8(*bytes)) return err("This folder has no readable report.csv.");
  json rows = report_table_rows(job_folder, *bytes);
  if (rows.empty()) return err("report.csv holds no moments to reopen.");
  return json{{"outputDir", job_folder}, {"source", "report"}, {"rows", std::move(rows)}};
}

json report_table_rows(const std::string& job_folder, const std::string& text,
                       const std::function<bool(const std::string&)>& keep) {
  const std::map<std::string, std::string> guards = guard_map(job_folder);
  json rows = json::array();
  auto records = report_table_records(text);
  // Record 0 is the header line and is skipped without being checked.
  for (size_t r = 1; r < records.size(); ++r) {
    std::vector<std::string> f = records[r];
    // A row in an engine's per-run form (a merge that a crash stopped before the table was
    // written again) is read by its own columns.
    if (f.size() >= 15) {
      auto converted = table_fields_from_run_row(f);
      if (!converted) continue;
      f = std::move(*converted);
    }
    // Eleven fields are enough, since the width column may be missing; shorter rows are dropped.
    if (f.size() < 11) continue;
    std::string name(trim_unicode_space(f[0]));
    // keep sees the trimmed name with its label and tag still attached, not the bare clip name.
    if (keep && !keep(name)) continue;
    // The tag goes first because the label is recognised only at the end of the name. "A001 (B)
    // [x]" becomes "A001 (B)", then clip "A001" and moment "B". Searching from the right leaves
    // earlier parentheses in the clip name alone.
    if (name.ends_with("]")) {
      const size_t tag = name.rfind(" [");
      if (tag != std::string::npos) name.resize(tag);
    }
    std::string clip = name, moment;
    const size_t open = name.rfind(" (");
    if (open != std::string::npos && name.ends_with(")")) {
      moment = name.substr(open + 2, name.size() - open - 3);
      clip = name.substr(0, open);
    }
    const double fps = parse_number(f[1]);
    const double keep = parse_number(f[5]);
    json row = json::object();
    // Guards are looked up by the bare clip name. Without a match the file stays empty and
    // relinked is false, but the row is still returned.
    auto guard = guards.find(clip);
    const std::string file = guard == guards.end() ? std::string() : guard->second;
    row["file"] = file;
    row["clip"] = clip;
    row["moment"] = moment;
    row["srcFps"] = number_json(fps);
    row["srcDuration"] = number_json(parse_number(f[2]));
    row["inS"] = number_json(parse_number(f[3]));
    row["outS"] = number_json(parse_number(f[4]));
    row["keepSrc"] = number_json(keep);
    // Sources above 30 fps are counted as played at 25: 2 s kept at 50 fps last 2 × 50 / 25 = 4 s.
    // Slower sources keep their length.
    row["outDur"] = number_json(fps > 30 ? keep * fps / 25 : keep);
    row["score"] = number_json(parse_number(f[6]));
    row["confident"] = trim_unicode_space(f[7]) == "true";
    row["flag"] = std::string(trim_unicode_space(f[8]));
    row["relativeDir"] = std::string(trim_unicode_space(f[9]));
    const std::string dest(trim_unicode_space(f[10]));
    row["dest"] = dest.empty() ? json(nullptr) : json(dest);
    const double width = f.size() >= 12 ? parse_number(f[11]) : 0;
    // The width is reduced to two values: 1280 is kept, and everything else, including a missing
    // or unreadable width, becomes 1920.
    row["analysisWidth"] = std::isfinite(width) && std::trunc(width) == 1280 ? 1280 : 1920;
    row["ramps"] = json::array();
    row["rampPaths"] = json::object();
    if (!dest.empty()) find_ramps(dest, row);
    row["relinked"] = !file.empty();
    rows.push_back(std::move(row));
  }
  return rows;
}

// Takes only rows of exactly 15 fields with "plain" at index 10 and a known grade at index 8;
// other rows give none. Numbers are rewritten with three decimals, so "25" becomes "25.000" and
// unreadable text "0.000". The folder and the destination are left empty, and only the grade "yes"
// makes a row confident.
std::optional<std::vector<std::string>> table_fields_from_run_row(const std::vector<std::string>& f) {
  if (f.size() != 15 || trim_unicode_space(f[10]) != "plain") return std::nullopt;
  const std::string_view grade = trim_unicode_space(f[8]);
  std::string flag;
  if (grade == "yes") flag = "ok";
  else if (grade == "REVIEW") flag = "review";
  else if (grade == "LOW") flag = "low";
  else return std::nullopt;
  auto number = [&](size_t i) { return decimal3(parse_number(f[i])); };
  return std::vector<std::string>{std::string(trim_unicode_space(f[0])), number(1), number(2), number(3), number(4),
                                  number(5), number(7), grade == "yes" ? "true" : "false", flag, "", "",
                                  std::string(trim_unicode_space(f[14]))};
}

std::vector<std::string> run_report_row_names(const std::string& text) {
  std::vector<std::string> names;
  for (const auto& record : report_table_records(text)) {
    if (auto converted = table_fields_from_run_row(record)) names.push_back((*converted)[0]);
  }
  return names;
}

Status fold_run_reports_into_table(const std::string& job_folder) {
  auto plan = plan_run_report_fold(job_folder);
  // Having nothing to fold, or a table that cannot be read, is not reported as an error.
  if (!plan) return {};
  return commit_job_file_changes(job_folder, {{child_path(job_folder, "data/report.csv"), plan->table_text}},
                                 plan->consumed);
}

// Builds the merged table in memory and writes nothing; the caller commits the text together with
// the consumed list. Only reports that were read in full are listed as consumed.
std::optional<RunReportFold> plan_run_report_fold(const std::string& job_folder) {
  if (portable_paths_enabled() && is_shared_cloud_job(job_folder)) return std::nullopt;
  std::vector<std::string> consumed;
  std::vector<std::string> run_texts;
  for (const std::string& report : worker_report_paths(job_folder)) {
    auto bytes = read_job_file_limited(report, kJobFileReadCap);
    if (!bytes || !is_valid_utf8(*bytes)) continue;  // stays for a later look
    run_texts.push_back(std::move(*bytes));
    consumed.push_back(report);
  }
  if (consumed.empty()) return std::nullopt;
  const std::string target = child_path(job_folder, "data/report.csv");
  std::string existing;
  if (auto bytes = read_job_file_limited(target, kJobFileReadCap)) {
    if (!is_valid_utf8(*bytes)) return std::nullopt;
    existing = std::move(*bytes);
  } else if (stat_exists(target)) {
    return std::nullopt;  // a table that cannot be read is never replaced by one that lacks its rows
  }

  std::vector<std::vector<std::string>> rows;
  // A row with the same name and folder replaces the earlier one in its place, so the order of
  // first appearance is kept and run reports win over the existing table. Converted run rows have
  // an empty folder and therefore replace only rows whose folder is empty too.
  auto take = [&](std::vector<std::string> fields) {
    for (auto& row : rows) {
      if (row[0] == fields[0] && row[9] == fields[9]) {
        row = std::move(fields);
        return;
      }
    }
    rows.push_back(std::move(fields));
  };
  auto records = report_table_records(existing);
  for (size_t r = 1; r < records.size(); ++r) {
    std::vector<std::string>& f = records[r];
    if (auto converted = table_fields_from_run_row(f)) {
      take(std::move(*converted));
    } else if (f.size() >= 11 && f.size() < 15) {
      // Brings the row to twelve fields: one of 11 gets an empty width, and extra fields are cut.
      // The output loop reads index 11 of each row and depends on this.
      f.resize(12);
      take(std::move(f));
    }
  }
  for (const std::string& text : run_texts) {
    auto run_records = report_table_records(text);
    // Starts at record 0, unlike the table above, because the conversion itself drops whatever is
    // not a run row.
    for (size_t r = 0; r < run_records.size(); ++r) {
      if (auto converted = table_fields_from_run_row(run_records[r])) take(std::move(*converted));
    }
  }
  std::string out = std::string(kReportTableHeader) + "\n";
  for (const auto& f : rows) {
    out += csv_quoted(f[0]);
    // Fields 1 to 7 are the numbers and the true/false column, which report_table_text leaves
    // unquoted as well.
    for (size_t i = 1; i <= 7; ++i) out += ',' + f[i];
    out += ',' + csv_quoted(f[8]) + ',' + csv_quoted(f[9]) + ',' + csv_quoted(f[10]) + ',' + f[11] + "\n";
  }
  return RunReportFold{std::move(out), std::move(consumed)};
}

}  // namespace vl
