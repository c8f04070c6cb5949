/*
 * Replaces a moved folder's old path with the new one inside the text of job records. A set of
 * pairs, the plain path first and then file URL spellings, is applied to each value one pair after
 * another. Records are handled by extension: JSON, XML and CSV values are decoded, rewritten and
 * encoded again only if they changed, so other text keeps its exact bytes. Broken JSON or XML and
 * records of other kinds are rewritten as raw text, where more characters count as the end of a
 * path.
 */
#include "sessions/moved_paths.h"

#include <fmt/format.h>

#include "jobfiles/relink_rewrite.h"
#include "core/paths.h"
#include "timeline/report_table.h"
#include "core/json_text.h"
#include "core/xml_pull.h"

namespace vl {

namespace {

using nlohmann::json;

// Where a value ends in text whose syntax is unknown: a path record's value is closed by a
// quote, markup, a line break, a tab or a field separator.
bool raw_value_end(char c) {
  return c == '"' || c == '\'' || c == '<' || c == '\n' || c == '\r' || c == '\t' || c == ',';
}

// Whether the plain path at `at` is the path part of a file URL.
bool inside_file_url(std::string_view text, size_t at) {
  const std::string_view before = text.substr(0, at);
  return before.ends_with("file://") || before.ends_with("file://localhost");
}

// Replaces the bounded occurrences of one form; false when there was none.
bool replace_bounded(std::string& value, const std::string& from, const std::string& to, bool plain_path, bool raw) {
  // An empty form would match everywhere, and the search below would not move past such a match.
  if (from.empty() || value.find(from) == std::string::npos) return false;
  std::string out;
  size_t copied = 0;
  size_t search = 0;
  bool changed = false;
  while (true) {
    const size_t at = value.find(from, search);
    if (at == std::string::npos) break;
    const size_t end = at + from.size();
    // The folder must be followed by the end of the value or a slash: /jobs/a is replaced in
    // /jobs/a/x but not in /jobs/ab. In raw text a closing delimiter also counts.
    bool bounded = end == value.size() || value[end] == '/' || (raw && raw_value_end(value[end]));
    // A path inside a file URL is left to the URL forms, since the plain replacement would put an
    // unescaped path into the URL.
    if (bounded && plain_path && inside_file_url(value, at)) bounded = false;
    if (!bounded) {
      // Moves on by one character, not by the whole form, so a match that overlaps this one is
      // still found.
      search = at + 1;
      continue;
    }
    // `copied` marks the first character of `value` not yet carried over. The search goes on in
    // `value` and not in `out`, so one call does not search the text it inserted: moving /a to
    // /a/b turns /a/x into /a/b/x.
    out.append(value, copied, at - copied);
    out += to;
    copied = end;
    search = end;
    changed = true;
  }
  if (!changed) return false;
  out.append(value, copied, std::string::npos);
  value = std::move(out);
  return true;
}

std::string rewrite_value(std::string_view value, const MovedPathForms& forms, bool raw) {
  std::string text(value);
  // The first pair is the one treated as a plain path, so moved_path_forms has to keep it in
  // front. Each later pair works on what the earlier ones left.
  for (size_t i = 0; i < forms.forms.size(); ++i) {
    replace_bounded(text, forms.forms[i].first, forms.forms[i].second, i == 0, raw);
  }
  return text;
}

// Whether a form's text (as written, or in the escaped spelling a record of this kind may use
// for it) occurs at all; when none does, the record cannot change.
bool may_hold(std::string_view text, const MovedPathForms& forms, const std::vector<std::string>& spellings) {
  for (const auto& spelling : spellings)
    if (text.find(spelling) != std::string_view::npos) return true;
  for (const auto& form : forms.forms)
    if (text.find(form.first) != std::string_view::npos) return true;
  return false;
}

// The result includes the surrounding quotes. The replace handler turns invalid UTF-8 into the
// replacement character, where the default one would throw.
std::string json_string_text(const std::string& value) {
  return json(value).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Empty means the text parses; otherwise this is the message to show.
std::string json_parse_problem(std::string_view text) {
  if (auto deep = json_nesting_error(text)) return *deep;
  try {
    json parsed = json::parse(text);
  } catch (const json::exception& e) {
    return e.what();
  }
  return {};
}

// The JSON text with each string token decoded, rewritten and, when changed, encoded again.
Result<std::string> rewrite_json_text(const std::string& path, std::string_view text, const MovedPathForms& forms) {
  std::vector<std::string> spellings;
  for (const auto& form : forms.forms) {
    // The form as it stands inside a JSON string, without the outer quotes: a folder named a"b is
    // written a\"b there, and a search for the plain text would miss it.
    const std::string quoted = json_string_text(form.first);
    spellings.push_back(quoted.substr(1, quoted.size() - 2));
  }
  if (!may_hold(text, forms, spellings)) return std::string(text);
  // The token scan below depends on valid JSON, so anything else is rewritten as raw text.
  if (!json::accept(text)) return rewrite_value(text, forms, true);

  std::string out;
  out.reserve(text.size() + text.size() / 16);
  size_t copied = 0;
  size_t i = 0;
  while (i < text.size()) {
    // In valid JSON a quote outside a string can only open one, so this finds each string, object
    // keys included.
    if (text[i] != '"') {
      ++i;
      continue;
    }
    size_t end = i + 1;
    // Set when the token holds a backslash. The scan steps over the backslash and the character
    // after it, so \" does not end the token. Only such tokens go through the parser; in the
    // others the bytes between the quotes are already the value.
    bool escaped = false;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? (escaped = true, 2) : 1;
    const std::string_view token = text.substr(i, end + 1 - i);
    std::string decoded = escaped ? json::parse(token).get<std::string>() : std::string(token.substr(1, token.size() - 2));
    std::string rewritten = rewrite_value(decoded, forms, false);
    if (rewritten != decoded) {
      out.append(text.substr(copied, i - copied));
      out += json_string_text(rewritten);
      copied = end + 1;
    }
    i = end + 1;
  }
  // A changed token sets `copied` past its closing quote, so zero means that nothing changed.
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  // The assembled text is parsed again before it is returned, so text that no longer parses ends
  // as an error naming the file.
  if (std::string problem = json_parse_problem(out); !problem.empty()) {
    return err(fmt::format("Cannot rewrite {}: {}", path, problem));
  }
  return out;
}

// Escaping for character data and for attribute values. In a value, tab and line breaks are
// written as references so that attribute normalisation keeps them.
std::string xml_reescape(std::string_view value, bool attribute) {
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      // Escaped in character data too, where the sequence ]]> is not allowed.
      case '>': out += "&gt;"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      case '\'': out += attribute ? "&apos;" : "'"; break;
      case '\t': out += attribute ? "&#9;" : "\t"; break;
      case '\n': out += attribute ? "&#10;" : "\n"; break;
      // Written as a reference in both cases, because an XML parser turns a bare carriage return
      // into a line feed.
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

// One replacement, placed by its offset in the original text, so earlier replacements do not shift
// later ones.
struct Splice {
  size_t at;
  size_t length;
  std::string with;
};

// The text with each range (in ascending, non-overlapping order) replaced.
std::string apply_splices(std::string_view text, const std::vector<Splice>& splices) {
  if (splices.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  size_t copied = 0;
  for (const Splice& splice : splices) {
    out.append(text.substr(copied, splice.at - copied));
    out += splice.with;
    copied = splice.at + splice.length;
  }
  out.append(text.substr(copied));
  return out;
}

Result<std::string> rewrite_xml_text(const std::string& path, std::string_view text, const MovedPathForms& forms) {
  std::vector<std::string> spellings;
  for (const auto& form : forms.forms) spellings.push_back(xml_reescape(form.first, true));
  // A numeric reference can spell any character, so with one in the text the quick search cannot
  // rule out a match and the whole record is read.
  if (text.find("&#") == std::string_view::npos && !may_hold(text, forms, spellings)) return std::string(text);

  std::vector<Splice> splices;
  // Valid only for views into `text` itself; a decoded copy would give a meaningless offset.
  auto offset_of = [&](std::string_view inside) { return static_cast<size_t>(inside.data() - text.data()); };
  auto rewrite_escaped = [&](std::string_view raw, bool attribute) {
    auto decoded = xml::decode_entities(raw);
    if (!decoded) return;  // an unknown reference: the value stays as written
    std::string rewritten = rewrite_value(*decoded, forms, false);
    if (rewritten != *decoded) splices.push_back({offset_of(raw), raw.size(), xml_reescape(rewritten, attribute)});
  };
  xml::PullReader reader(text);
  while (true) {
    xml::Event event = reader.next();
    if (event.kind == xml::EventKind::End) break;
    // Replacements gathered so far are dropped and the whole text is treated as raw.
    if (event.kind == xml::EventKind::Malformed) return rewrite_value(text, forms, true);
    switch (event.kind) {
      case xml::EventKind::Text: rewrite_escaped(event.text, false); break;
      case xml::EventKind::StartTag:
      case xml::EventKind::EmptyTag:
        for (const auto& attribute : event.attributes) rewrite_escaped(attribute.raw_value, true);
        break;
      // Entities are not decoded in a CDATA section, so the text is compared and written as it
      // stands.
      case xml::EventKind::CData: {
        std::string rewritten = rewrite_value(event.text, forms, false);
        if (rewritten == event.text) break;
        // This sequence would close the section early and cannot be escaped inside it, so the
        // record is refused.
        if (rewritten.find("]]>") != std::string::npos) {
          return err(fmt::format("Cannot rewrite {}: the new folder cannot be written inside a CDATA section at {}.",
                                 path, reader.location(event.text)));
        }
        splices.push_back({offset_of(event.text), event.text.size(), std::move(rewritten)});
        break;
      }
      // Other kinds of event are left as written, even if they mention the old folder.
      default: break;
    }
  }
  return apply_splices(text, splices);
}

std::string rewrite_csv_text(std::string_view text, const MovedPathForms& forms) {
  if (!may_hold(text, forms, {})) {
    // A quoted field doubles its quotes: look for the forms with doubled quotes too.
    std::vector<std::string> doubled;
    for (const auto& form : forms.forms) {
      // Only a form that contains a quote looks different in a quoted field; the others were
      // already searched for.
      if (form.first.find('"') == std::string::npos) continue;
      std::string quoted = csv_quoted(form.first);
      doubled.push_back(quoted.substr(1, quoted.size() - 2));
    }
    if (doubled.empty() || !may_hold(text, forms, doubled)) return std::string(text);
  }
  std::vector<Splice> splices;
  // A changed field is replaced over its whole range through csv_quoted; a field that did not
  // change keeps its own quoting.
  scan_report_table(text, [&](const TableField& field) {
    std::string rewritten = rewrite_value(field.value, forms, false);
    if (rewritten != field.value) splices.push_back({field.begin, field.end - field.begin, csv_quoted(rewritten)});
  });
  return apply_splices(text, splices);
}

}  // namespace

MovedPathForms moved_path_forms(const std::string& old_folder, const std::string& new_folder) {
  MovedPathForms forms;
  // Must stay first, as rewrite_value applies its file URL test to this entry alone.
  forms.forms.emplace_back(old_folder, new_folder);
  auto old_url = file_url_from_path(old_folder);
  auto new_url = file_url_from_path(new_folder);
  // Added only when both folders have such a URL, since a pair needs both sides.
  if (old_url && new_url) forms.forms.emplace_back(*old_url, *new_url);
  forms.forms.emplace_back(file_url_for_path(old_folder), file_url_for_path(new_folder));
  return forms;
}

std::string rewrite_moved_paths(std::string_view value, const MovedPathForms& forms) {
  return rewrite_value(value, forms, false);
}

// Builds the forms on each call; for many values, build them once and use the overload that takes
// them.
std::string rewrite_moved_paths(std::string_view value, const std::string& old_folder, const std::string& new_folder) {
  return rewrite_value(value, moved_path_forms(old_folder, new_folder), false);
}

void rewrite_moved_json_value(json& value, const MovedPathForms& forms) {
  if (value.is_string()) {
    std::string rewritten = rewrite_value(value.get_ref<const std::string&>(), forms, false);
    if (rewritten != value.get_ref<const std::string&>()) value = std::move(rewritten);
  } else if (value.is_array()) {
    for (auto& item : value) rewrite_moved_json_value(item, forms);
  } else if (value.is_object()) {
    // A key cannot be changed in place, so the object is built anew with each key rewritten. If
    // two keys become equal, the one visited later replaces the other.
    json rebuilt = json::object();
    for (auto& [key, item] : value.items()) {
      rewrite_moved_json_value(item, forms);
      rebuilt[rewrite_value(key, forms, false)] = std::move(item);
    }
    value = std::move(rebuilt);
  }
}

Result<std::string> rewrite_moved_record(const std::string& path, std::string_view text, const MovedPathForms& forms) {
  // A path without a file name gives an empty extension and so takes the raw branch at the end.
  const std::string extension = lower_extension(file_name_of(path).value_or(""));
  if (extension == "json" || extension == "vlmoments") return rewrite_json_text(path, text, forms);
  if (extension == "xml" || extension == "fcpxml") return rewrite_xml_text(path, text, forms);
  // Only the JSON and XML rewriters can fail, so the CSV one needs no path for a message.
  if (extension == "csv") return rewrite_csv_text(text, forms);
  return rewrite_value(text, forms, true);
}

}  // namespace vl
