/*
 * Gathers hints about a clip's original from XMP metadata: raw file names, a timecode and a reel
 * name. parse_xmp_sidecar walks the XML events with a stack of open elements and feeds attributes
 * and text as key and value to xmp_original_signals, which sorts them by key. Values that may name
 * files go on to add_origin_names, which keeps the distinct names with a raw ending. A later
 * timecode or reel replaces an earlier one, while origins add up.
 */
#include "core/xmp.h"

#include <algorithm>
#include <array>

#include "core/unicode_text.h"
#include "base/utf8.h"
#include "core/paths.h"
#include "core/xml_pull.h"

namespace vl {

namespace {

constexpr size_t kMaxEvents = 100000;

constexpr std::array<std::string_view, 6> kOriginKeys = {"history",        "sourcefile",     "derivedfrom",
                                                         "originalfile",   "sourcefilename", "originalfilename"};
constexpr std::array<std::string_view, 4> kTimecodeKeys = {"timecode", "timevalue", "starttimecode", "start_timecode"};
constexpr std::array<std::string_view, 7> kReelKeys = {"reel",     "tape",      "reelid",   "reel_id",
                                                       "tapename", "reelname", "reel_name"};
constexpr std::array<std::string_view, 4> kOriginPhrases = {"imported from ", "source file: ", "source: ", "from "};
constexpr std::array<std::string_view, 5> kRawEndings = {".r3d", ".braw", ".crm", ".ari", ".mxf"};
constexpr std::string_view kSeparators = "\n\r\"';<=>";

template <size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0;;) {
    size_t hit = text.find(from, at);
    out.append(text.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
    if (hit == std::string_view::npos) return out;
    out.append(to);
    at = hit + from.size();
  }
}

bool names_history(std::string_view qualified_name) {
  // The test is case-sensitive but ignores the namespace prefix: xmpMM:DerivedFrom and
  // xmpMM:History both match.
  return ends_with(qualified_name, "DerivedFrom") || ends_with(qualified_name, "History");
}

void add_origin_names(OriginalsSignals& signals, std::string_view value) {
  // An "&amp;" can survive to this point when parse_xmp_sidecar falls back to undecoded text;
  // "%20" is a space in URL-style paths.
  std::string text = replace_all(replace_all(value, "&amp;", "&"), "%20", " ");
  // The whole text is a candidate beside its pieces, since a file name may itself contain a
  // separator such as an apostrophe.
  std::vector<std::string_view> pieces{text};
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || kSeparators.find(text[i]) != std::string_view::npos) {
      pieces.push_back(std::string_view(text).substr(start, i - start));
      start = i + 1;
    }
  }
  for (std::string_view piece : pieces) {
    piece = trim_unicode_space(piece);
    if (piece.empty()) continue;
    std::string name(piece);
    std::replace(name.begin(), name.end(), '\\', '/');
    if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    name = full_lowercase(trim_unicode_space(name));
    // Compared after the folder part is gone and the name is lowercased: "Source: A001.R3D"
    // becomes "source: a001.r3d" and then "a001.r3d". At most one phrase is removed.
    for (std::string_view phrase : kOriginPhrases) {
      if (name.compare(0, phrase.size(), phrase) == 0) {
        name = std::string(trim_unicode_space(std::string_view(name).substr(phrase.size())));
        break;
      }
    }
    bool raw = std::any_of(kRawEndings.begin(), kRawEndings.end(), [&](std::string_view e) { return ends_with(name, e); });
    if (name.size() < 4 || !raw) continue;
    if (std::find(signals.origins.begin(), signals.origins.end(), name) == signals.origins.end())
      signals.origins.push_back(name);
  }
}

}  // namespace

void xmp_original_signals(OriginalsSignals& signals, std::string_view key, std::string_view value, bool in_history) {
  size_t colon = key.rfind(':');
  const std::string local = ascii_lower(colon == std::string_view::npos ? key : key.substr(colon + 1));
  const bool timecode_key = one_of(local, kTimecodeKeys);
  const bool reel_key = one_of(local, kReelKeys);
  if (in_history || one_of(local, kOriginKeys)) add_origin_names(signals, value);
  if (timecode_key) {
    std::string_view trimmed = trim_unicode_space(value);
    // A blank value is passed over, so an empty element cannot wipe a timecode found earlier.
    if (!trimmed.empty()) signals.timecode = std::string(trimmed);
  }
  if (reel_key) {
    std::string_view trimmed = trim_unicode_space(value);
    if (!trimmed.empty()) signals.reel = full_lowercase(trimmed);
  }
}

void parse_xmp_sidecar(std::string_view text, OriginalsSignals& signals) {
  while (!text.empty() && text.front() == '\0') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  size_t start = std::string_view::npos;
  // The markers are tried by preference, not by position: "<x:xmpmeta" wins even when another
  // stands before it. Without a marker the text is read from its start.
  for (std::string_view marker : {"<x:xmpmeta", "<xmpmeta", "<rdf:RDF"}) {
    start = text.find(marker);
    if (start != std::string_view::npos) break;
  }
  if (start != std::string_view::npos) text.remove_prefix(start);

  xml::PullReader reader(text);
  std::vector<std::string> open;  // qualified names of the open elements
  auto history_open = [&] { return std::any_of(open.begin(), open.end(), [](const std::string& n) { return names_history(n); }); };
  // Caps the work on one sidecar; what was gathered up to then stays in signals, as it does after
  // a malformed construct.
  for (size_t events = 0; events < kMaxEvents; ++events) {
    xml::Event event = reader.next();
    switch (event.kind) {
      case xml::EventKind::End:
      case xml::EventKind::Malformed:
        return;
      case xml::EventKind::StartTag:
      case xml::EventKind::EmptyTag: {
        std::string name = utf8_lossy(event.name);
        // The element's own name is tested too, because it is not on the stack yet, and an empty
        // tag never gets there.
        const bool in_history = names_history(name) || history_open();
        for (const auto& attribute : event.attributes) {
          auto value = xml::decode_entities(attribute.raw_value);
          if (!value || !is_valid_utf8(attribute.name) || !is_valid_utf8(*value)) continue;
          xmp_original_signals(signals, attribute.name, *value, in_history);
          // A plain "value" attribute takes its meaning from its element: <xmpDM:startTimecode
          // value="01:00:00:00"/> sets the timecode through this call, as "value" itself is in
          // none of the key lists.
          if (ascii_lower(attribute.name) == "value") xmp_original_signals(signals, name, *value, in_history);
        }
        if (event.kind == xml::EventKind::StartTag) open.push_back(std::move(name));
        break;
      }
      case xml::EventKind::EndTag:
        if (!open.empty()) open.pop_back();
        break;
      case xml::EventKind::Text: {
        if (!is_valid_utf8(event.text) || open.empty()) break;
        // Line ends are unified before decoding, so a carriage return written as a character
        // reference is kept.
        std::string raw = xml::normalize_line_ends(event.text);
        auto decoded = xml::decode_entities(raw);
        // Text with a faulty reference is used undecoded, so a stray '&' does not lose a file
        // name.
        xmp_original_signals(signals, open.back(), decoded ? *decoded : raw, history_open());
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace vl
