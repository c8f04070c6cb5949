/*
 * Points the src file URLs of an XML document at the present places of their files and copies all
 * other text unchanged. rewrite_xml_assets goes through the document from left to right, turns
 * each src value into a path and looks it up in the caller's map first. A path that is not in the
 * map and cannot be reached on disk goes to AssetSearch, which compares name, size and fingerprint
 * with the files of the job folder. The search's index and memo live for one call, so the next
 * document starts with a new walk.
 */
#include "jobfiles/xml_assets.h"

#include <sys/stat.h>

#include <charconv>
#include <deque>
#include <map>
#include <vector>

#include "base/utf8.h"
#include "jobfiles/cloud.h"
#include "jobfiles/identity.h"
#include "jobfiles/relink_rewrite.h"
#include "jobfiles/search.h"
#include "platform/asset_scope.h"
#include "core/paths.h"

namespace vl {

namespace {

// The job folder itself is level 0, so files up to five folders below it are indexed.
constexpr int kIndexMaxLevel = 5;
constexpr uint64_t kIndexEntryLimit = 10000;

// pos must not exceed text.size(): the unsigned subtraction would wrap.
bool starts_with_at(std::string_view text, size_t pos, std::string_view piece) {
  return text.size() - pos >= piece.size() && text.compare(pos, piece.size(), piece) == 0;
}

bool iequal_ascii(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// The whole text must be a decimal number that fits 64 bits. from_chars takes no plus sign, so one
// is removed first: "+12" gives 12, while "12 ", "-1" and an overflowing number give none.
std::optional<uint64_t> parse_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Regular files of the job folder by normalised name, breadth first, bounded by depth and entries.
using FileIndex = std::map<std::string, std::vector<std::string>>;

FileIndex build_file_index(const std::string& job_folder) {
  FileIndex index;
  std::deque<std::pair<std::string, int>> queue{{job_folder, 0}};
  uint64_t seen = 0;
  while (!queue.empty()) {
    auto [folder, level] = queue.front();
    queue.pop_front();
    // The entry limit is tested between folders, so a folder once opened is read to its end.
    // Folders of level 6 may be queued but are dropped here.
    if (level > kIndexMaxLevel || is_inside_job_backups(folder) || seen >= kIndexEntryLimit) continue;
    LimitedDirReader reader(folder, UINT64_MAX);
    while (auto entry = next_limited_entry(reader)) {
      ++seen;
      struct stat st {};
      // stat follows symbolic links, so a linked folder is walked like a real one; a loop of links
      // ends at the level limit.
      if (::stat(entry->path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (!is_inside_job_backups(entry->path)) queue.emplace_back(entry->path, level + 1);
      } else if (S_ISREG(st.st_mode)) {
        index[normalize_path_text(entry->name)].push_back(entry->path);
      }
    }
  }
  return index;
}

// Holds the job folder by reference, so that string must outlive the search.
struct AssetSearch {
  const std::string& job_folder;
  std::optional<FileIndex> index;
  std::map<std::string, std::optional<std::string>> fingerprints;

  // The one file inside the job with this name, size and sampled fingerprint.
  std::optional<std::string> find(const std::string& name, uint64_t size, const std::string& fingerprint) {
    // The folder is walked at the first request only; a document with nothing to search for costs
    // no walk.
    if (!index) index = build_file_index(job_folder);
    auto found = index->find(normalize_path_text(name));
    if (found == index->end()) return std::nullopt;
    std::vector<std::string> matches;
    for (const auto& candidate : found->second) {
      struct stat st {};
      if (::stat(candidate.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != size) continue;
      auto memo = fingerprints.find(candidate);
      // An empty lookup result is remembered too, so a candidate is looked up once per document
      // however many assets share its name.
      if (memo == fingerprints.end()) memo = fingerprints.emplace(candidate, fingerprint_cache_lookup(candidate)).first;
      const auto& actual = memo->second;
      if (!actual || actual->size() != fingerprint.size() || !iequal_ascii(*actual, fingerprint)) continue;
      matches.push_back(candidate);
      // Two equal files leave no way to tell which one is meant, so the search gives up rather
      // than pick one.
      if (matches.size() >= 2) return std::nullopt;
    }
    if (matches.size() != 1) return std::nullopt;
    return within_corridor(matches.front(), job_folder);
  }
};

// The first occurrence of a piece at or after a position, remembered so that a document is
// searched forward once however many attributes ask.
struct NextPiece {
  std::string_view document;
  std::string_view piece;
  size_t found = 0;
  bool known = false;

  // Positions must not go down from call to call, because a remembered place is returned as long
  // as it is not before from. With a piece found at 50, from 20 and from 50 both give 50, and 51
  // searches again. A miss is final: nothing can turn up further on.
  size_t after(size_t from) {
    if (!known || (found != std::string_view::npos && found < from)) {
      found = document.find(piece, from);
      known = true;
    }
    return found;
  }
};

}  // namespace

// One pass, and decoded text is not read again: "&amp;lt;" becomes "&lt;", not "<". Other
// entities, numeric ones included, stay as written.
std::string xml_unescape(std::string_view text) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool decoded = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (starts_with_at(text, i, entity)) {
          out += c;
          i += entity.size();
          decoded = true;
          break;
        }
      }
    }
    if (!decoded) out += text[i++];
  }
  return out;
}

// For values written between double quotes: a bare quote would end the value early.
std::string escape_attribute_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '"') {
      out += "&quot;";
    } else {
      out += c;
    }
  }
  return out;
}

// The value attribute has to come after the key: key="k" value="a&amp;b" gives "a&b" for k.
std::optional<std::string> read_asset_metadata(std::string_view element, std::string_view key) {
  const std::string opener = "key=\"" + std::string(key) + "\"";
  size_t at = element.find(opener);
  if (at == std::string_view::npos) return std::nullopt;
  size_t value = element.find("value=\"", at + opener.size());
  if (value == std::string_view::npos) return std::nullopt;
  value += 7;
  size_t close = element.find('"', value);
  if (close == std::string_view::npos) return std::nullopt;
  return xml_unescape(element.substr(value, close - value));
}

std::optional<std::string> path_from_file_url(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || !iequal_ascii(url.substr(0, colon), "file")) return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !iequal_ascii(host, "localhost")) return std::nullopt;
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash);
  }
  // The query and fragment are cut before decoding, so an encoded mark in a file name survives:
  // "/a%23b#t" becomes "/a#b".
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  return platform::percent_decode(rest);
}

std::optional<std::string> rewrite_xml_assets(std::string_view document, const std::string& job_folder,
                                              const ResolutionMap& resolved) {
  static constexpr std::string_view kOpener = " src=\"";
  std::string out;
  out.reserve(document.size());
  bool changed = false;
  size_t pos = 0;
  size_t previous_value_end = 0;
  std::optional<size_t> last_asset;
  AssetSearch search{job_folder, std::nullopt, {}};
  NextPiece next_close{document, "</asset>"};
  NextPiece next_empty{document, "/>"};

  while (true) {
    size_t attribute = document.find(kOpener, pos);
    if (attribute == std::string_view::npos) break;
    size_t value_start = attribute + kOpener.size();
    out.append(document.substr(pos, value_start - pos));
    size_t value_end = document.find('"', value_start);
    if (value_end == std::string_view::npos) {
      // The text up to here is already in the output, so the final append goes on from this point
      // without loss or repetition.
      pos = value_start;
      break;
    }
    std::string_view raw = document.substr(value_start, value_end - value_start);
    pos = value_end;  // the closing quote is copied with the next piece

    const std::string decoded = xml_unescape(raw);
    auto source_path = path_from_file_url(decoded);

    // Only the gap since the previous value is searched backwards, which keeps the scan from
    // starting over for each attribute.
    size_t asset = document.substr(previous_value_end, attribute - previous_value_end).rfind("<asset ");
    if (asset != std::string_view::npos) {
      asset += previous_value_end;
      last_asset = asset;
    } else {
      asset = last_asset.value_or(attribute);
    }
    // Set before any continue, so that the next gap begins behind this value. The next attribute
    // starts with a space after the closing quote, so the gap's length cannot go below zero.
    previous_value_end = value_end + 1;
    if (!source_path) {
      out.append(raw);
      continue;
    }

    std::optional<std::string> new_path;
    // The caller's map wins even when the old file still exists; without an entry there, a source
    // that can be reached is left alone.
    if (auto hit = resolved.find(*source_path); hit != resolved.end()) {
      new_path = hit->second.path;
    } else if (struct stat st {}; ::stat(source_path->c_str(), &st) != 0) {
      size_t element_end = value_end;
      if (size_t close = next_close.after(value_end); close != std::string_view::npos) {
        // The element ends behind "</asset>" (8 characters), else behind "/>" (2), else at the
        // value's closing quote.
        element_end = close + 8;
      } else if (size_t empty = next_empty.after(value_end); empty != std::string_view::npos) {
        element_end = empty + 2;
      }
      std::string_view element = document.substr(asset, element_end - asset);
      auto size_text = read_asset_metadata(element, "com.velloran.sizeBytes");
      auto fingerprint = read_asset_metadata(element, "com.velloran.fingerprint");
      auto size = size_text ? parse_size(*size_text) : std::nullopt;
      auto name = file_name_of(*source_path);
      // Size, fingerprint and a valid UTF-8 name are all required; if one is missing, the source
      // stays as it was.
      if (size && fingerprint && name && is_valid_utf8(*name)) new_path = search.find(*name, *size, *fingerprint);
    }
    if (!new_path) {
      // The raw text is written back, not the decoded one, so an untouched value keeps its
      // original escaping.
      out.append(raw);
      continue;
    }
    auto url = file_url_from_path(*new_path);
    out += escape_attribute_value(url ? *url : decoded);
    changed = true;
  }
  out.append(document.substr(pos));
  // None tells the caller that no source was replaced, so there is no new document to use.
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace vl
