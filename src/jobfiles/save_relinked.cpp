/*
 * Rewrites the source references in a job's files to their resolved locations. Guard files found
 * by the scan are handled by kind as JSON or JSON lines, and XML outputs go through an asset pass
 * and then a pathurl pass. Each changed file becomes a rewrite entry with its new content and the
 * digest of the bytes it was made from. Nothing is written while entries are gathered; those left
 * after drop_unchanged_rewrites are committed together under the job lock.
 */
#include "jobfiles/save_relinked.h"

#include <fmt/core.h>

#include "base/utf8.h"
#include "jobfiles/digest.h"
#include "jobfiles/guard_scan.h"
#include "jobfiles/journal.h"
#include "core/json_text.h"
#include "jobfiles/lock.h"
#include "jobfiles/relink_rewrite.h"
#include "jobfiles/resolution_cache.h"
#include "jobfiles/strict_json.h"
#include "jobfiles/worker_client.h"
#include "jobfiles/xml_assets.h"

namespace vl {

namespace {

using nlohmann::json;

// Matched as exact text, so a pathurl tag that carries attributes is passed over.
constexpr std::string_view kPathUrlOpen = "<pathurl>";
constexpr std::string_view kPathUrlClose = "</pathurl>";

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The piece must not be empty, or
// the search would never advance.
size_t count_occurrences(std::string_view text, std::string_view piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size())) ++count;
  return count;
}

std::string amp_escaped(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '&' ? std::string("&amp;") : std::string(1, c);
  return out;
}

// The new bytes of a JSON-lines file: parsed lines compact (their "file" relinked), every other
// line as it was, each ending with a line feed; none when no reference changed.
std::optional<std::string> relink_json_lines(std::string_view text, const ResolutionMap& resolutions) {
  std::string out;
  bool changed = false;
  while (!text.empty()) {
    size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    // The last line may lack a line feed. Without this test npos + 1 would wrap to 0, and the same
    // line would be read for ever.
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
    auto value = parse_strict_json(line);
    if (value.ok()) {
      if (relink_json_reference(*value, "file", resolutions)) changed = true;
      // Parsed lines are written compact even if their own reference stayed the same. This matters
      // only when another line changed, since otherwise the new text is dropped.
      out += compact_json(*value);
    } else {
      out.append(line);
    }
    out += '\n';
  }
  if (!changed) return std::nullopt;
  return out;
}

// The new bytes of a session, manifest or guard file; none when no reference changed.
Result<std::optional<std::string>> relink_json_file(const GuardEntry& entry, std::string_view text,
                                                    const ResolutionMap& resolutions) {
  // Stricter than the JSON-lines route: text that does not parse here ends the save instead of
  // being carried over.
  auto value = parse_strict_json(text);
  if (!value.ok()) return err(fmt::format("{}: {}", entry.path, value.error()));
  bool changed = false;
  auto each = [&](const char* array, const char* key) {
    if (!value->is_object()) return;
    auto it = value->find(array);
    if (it == value->end() || !it->is_array()) return;
    // The call must stand left of the ||. With changed first, the items after the first hit would
    // be skipped.
    for (auto& item : *it) changed = relink_json_reference(item, key, resolutions) || changed;
  };
  if (entry.kind == "session") {
    each("rows", "file");
  } else if (entry.kind == "manifest") {
    each("moments", "source");
  } else if (entry.kind == "guard") {
    changed = relink_json_reference(*value, "file", resolutions);
  }
  if (!changed) return std::optional<std::string>();
  return std::optional<std::string>(write_json_pretty_line(entry.path, *value).second);
}

}  // namespace

std::optional<std::string> rewrite_xml_pathurls(std::string_view document, const ResolutionMap& resolutions) {
  std::string out;
  bool changed = false;
  size_t pos = 0;
  while (true) {
    size_t open = document.find(kPathUrlOpen, pos);
    if (open == std::string_view::npos) break;
    size_t start = open + kPathUrlOpen.size();
    size_t close = document.find(kPathUrlClose, start);
    if (close == std::string_view::npos) break;
    out.append(document.substr(pos, start - pos));
    std::string_view raw = document.substr(start, close - start);
    std::optional<std::string> url;
    // Unescaped before the lookup, because a path with & is written as &amp; in the XML;
    // amp_escaped puts that back on output.
    if (auto path = path_from_file_url(xml_unescape(raw))) {
      if (auto hit = resolutions.find(*path); hit != resolutions.end()) url = file_url_from_path(hit->second.path);
    }
    if (url) {
      out += amp_escaped(*url);
      // Set on a hit even if the new URL equals the old one, so a returned text is no proof that
      // the bytes differ.
      changed = true;
    } else {
      out.append(raw);
    }
    pos = close;
  }
  if (!changed) return std::nullopt;
  out.append(document.substr(pos));
  return out;
}

Result<SavedRelinks> save_relinked_job_files(const std::string& job_folder, const ResolutionMap& resolutions) {
  auto scan = scan_job_guards(job_folder);
  if (!scan.ok()) return err(scan.error());
  SavedRelinks saved;
  std::vector<RewriteEntry> entries;

  for (const auto& entry : scan->entries) {
    auto bytes = read_job_file_via_worker(entry.path);
    if (!bytes.ok()) return err(bytes.error());
    if (!is_valid_utf8(*bytes)) return err(fmt::format("{}: stream did not contain valid UTF-8", entry.path));
    std::optional<std::string> content;
    if (entry.kind == "jsonl") {
      content = relink_json_lines(*bytes, resolutions);
    } else {
      auto rewritten = relink_json_file(entry, *bytes, resolutions);
      if (!rewritten.ok()) return err(rewritten.error());
      content = std::move(*rewritten);
    }
    // The files are read before the lock is taken, so the digest of the bytes actually read goes
    // along as the expected earlier state.
    if (content) entries.push_back({entry.path, std::move(*content), sha256_hex(*bytes)});
  }

  auto outputs = list_job_xml_outputs(job_folder);
  if (!outputs.ok()) return err(outputs.error());
  for (const auto& file : *outputs) {
    // A failure of this check, even a failed read, skips the file with a note. A failure of the
    // second read below ends the save.
    if (Status checked = check_xml_well_formed(file); !checked.ok()) {
      saved.notes.push_back(fmt::format("Skipped malformed diagnostic output: {}", checked.error()));
      continue;
    }
    auto bytes = read_job_file_via_worker(file);
    if (!bytes.ok()) return err(bytes.error());
    if (!is_valid_utf8(*bytes)) return err(fmt::format("{}: stream did not contain valid UTF-8", file));
    // Exactly 50,000 occurrences pass; 50,001 are refused.
    if (count_occurrences(*bytes, " src=") > kMaxXmlMediaReferences) {
      return err(fmt::format("{}: too many media references to be a Velloran XML.", file));
    }
    auto assets = rewrite_xml_assets(*bytes, job_folder, resolutions);
    const std::string& after_assets = assets ? *assets : *bytes;
    // Works on the result of the asset pass, so urls holds both changes. after_assets may refer
    // into assets, which therefore must not be moved before this call.
    auto urls = rewrite_xml_pathurls(after_assets, resolutions);
    if (urls) {
      entries.push_back({file, std::move(*urls), sha256_hex(*bytes)});
    } else if (assets) {
      entries.push_back({file, std::move(*assets), sha256_hex(*bytes)});
    }
  }

  auto remaining = drop_unchanged_rewrites(std::move(entries));
  if (!remaining.ok()) return err(remaining.error());
  // Returns before the lock is requested, still carrying the notes on skipped files.
  if (remaining->empty()) return saved;
  std::vector<std::string> targets;
  for (const auto& entry : *remaining) targets.push_back(entry.target);
  // A target that became a link since the scan would take the write outside the job.
  if (Status guarded = check_job_write_target(job_folder, targets); !guarded.ok()) return err(guarded.error());
  auto tx = new_transaction_id();
  if (!tx.ok()) return err(tx.error());
  auto lock = acquire_portable_lock(job_folder, *tx);
  if (!lock.ok()) return err(lock.error());
  auto committed = commit_rewrite_transaction(job_folder, *remaining, {});
  if (!committed.ok()) return err(committed.error());
  saved.rewritten_files = std::move(*committed);
  return saved;
}

}  // namespace vl
