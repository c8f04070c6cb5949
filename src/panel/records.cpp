/*
 * Turns JSON request bodies into typed request records, or into an error message that in most
 * cases gives a line and column. read_record parses the body through RecordSax, which builds the
 * document and refuses repeated keys, while scan_key_positions walks the same text separately and
 * notes where keys stand. The two are joined by order alone: the parser's nth key event belongs to
 * the nth position of the scan, so both must count every key at every depth. Each reader then
 * passes a function that takes its members through Fields and stops at the first bad one; members
 * that no reader asks for are ignored.
 */
#include "panel/records.h"

#include <map>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/unicode_text.h"

namespace vl {

namespace {

using json = nlohmann::json;

// Both numbers start at 1, and the column counts bytes, so a character of several UTF-8 bytes
// advances it by more than one.
struct Position {
  size_t line = 1;
  size_t column = 1;
};

std::string at(const Position& p) { return fmt::format("at line {}, column {}", p.line, p.column); }

// Where each object key stands in the text, in document order, and where the text ends.
struct KeyPositions {
  std::vector<Position> keys;
  // The place of the last character that is not blank, used for errors that have no key to point
  // to.
  Position end;
};

// Nothing is validated here: the scan only tells strings from the rest, and takes a string as a
// key when the next character that is not blank is a colon.
KeyPositions scan_key_positions(std::string_view text) {
  KeyPositions out;
  Position pos;
  auto advance = [&pos](char c) {
    if (c == '\n') {
      ++pos.line;
      pos.column = 1;
    } else {
      ++pos.column;
    }
  };
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out.end = pos;
    if (c != '"') {
      advance(c);
      ++i;
      continue;
    }
    // A key's position is its opening quote, column 2 in {"a":1}.
    Position start = pos;
    advance(c);
    ++i;
    while (i < text.size() && text[i] != '"') {
      // A backslash is stepped over together with the character after it, so an escaped quote does
      // not end the string.
      if (text[i] == '\\' && i + 1 < text.size()) {
        advance(text[i]);
        ++i;
      }
      advance(text[i]);
      ++i;
    }
    if (i < text.size()) {
      out.end = pos;
      advance(text[i]);
      ++i;
    }
    // This only looks ahead; the main loop still walks over the blanks, so that they count in line
    // and column.
    size_t j = i;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\r' || text[j] == '\n')) ++j;
    if (j < text.size() && text[j] == ':') out.keys.push_back(start);
  }
  return out;
}

// Builds the document while refusing an object that names a key twice. Keys of the top-level
// object and of objects directly inside it are remembered with their place among all keys.
class RecordSax {
 public:
  // Stands in place of a path for arrays and deeper objects, whose keys are counted but not
  // remembered.
  static inline const std::string kUntracked = std::string("\x01");
  json root;
  std::string failure;                            // set when parsing stopped
  std::optional<size_t> duplicate_key_index;      // the repeated key's place among all keys
  std::string duplicate_key;
  std::map<std::string, std::map<std::string, size_t>> key_index;  // object path → key → place

  // Returning true tells the parser to go on; returning false, as key and parse_error do, stops
  // it.
  bool null() { return add(json(nullptr)); }
  bool boolean(bool v) { return add(json(v)); }
  bool number_integer(json::number_integer_t v) { return add(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return add(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return add(json(v)); }
  bool string(std::string& v) { return add(json(v)); }
  // JSON text does not produce this event, but the SAX interface requires the handler.
  bool binary(json::binary_t&) { return add(json(nullptr)); }
  bool start_object(std::size_t) {
    // The path is worked out while the parent is still the innermost frame, so it must come before
    // the push below.
    std::string path = child_path();
    json* node = place(json::object());
    // The pointer stays good while the frame is open: new values go only into the innermost
    // container, so the one that holds this node does not grow until this frame is popped.
    frames_.push_back(Frame{node, {}, path, {}});
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    json* node = place(json::array());
    frames_.push_back(Frame{node, {}, kUntracked, {}});
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }
  bool key(std::string& k) {
    // Counted before any other decision and also for keys that are not remembered; skipping one
    // would shift every later position against the scan.
    size_t index = key_events_++;
    Frame& top = frames_.back();
    // The set belongs to one object, so the same key may occur in different objects. In
    // {"a":1,"a":2} the second key has index 1, and parsing stops there.
    if (!top.keys.insert(k).second) {
      duplicate_key_index = index;
      duplicate_key = k;
      return false;
    }
    if (top.path != kUntracked) key_index[top.path][k] = index;
    top.pending_key = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    failure = e.what();
    return false;
  }

 private:
  // One container that is still open. The key set and the pending key are used for objects only;
  // node points into the tree under root.
  struct Frame {
    json* node;
    std::string pending_key;
    std::string path;
    std::set<std::string> keys;
  };

  // "" for the top-level object, the member's key for an object directly inside it.
  std::string child_path() const {
    if (frames_.empty()) return "";
    const Frame& top = frames_.back();
    // Only an object that is a direct member of the top-level object gets a path.
    // {"conform":{"fps":24}} records conform under the empty path with index 0 and fps under
    // conform with index 1.
    if (top.node->is_array() || top.path != "") return kUntracked;
    return top.pending_key;
  }

  json* place(json value) {
    if (frames_.empty()) {
      root = std::move(value);
      return &root;
    }
    Frame& top = frames_.back();
    if (top.node->is_array()) {
      // Growing the array may move its earlier elements, but their frames are closed by now, so no
      // kept pointer refers to them.
      top.node->push_back(std::move(value));
      return &top.node->back();
    }
    // key has set the pending key just before, and its duplicate check means that this slot is
    // new.
    json& slot = (*top.node)[top.pending_key];
    slot = std::move(value);
    return &slot;
  }

  bool add(json value) {
    (void)place(std::move(value));
    return true;
  }

  std::vector<Frame> frames_;
  size_t key_events_ = 0;
};

// nlohmann's messages begin with "[json.exception.parse_error.101] " and end with the token last
// read, which holds the body's own bytes: only a short prefix of it is quoted, as valid UTF-8.
std::string plain_message(const std::string& what) {
  size_t close = what.find("] ");
  // The bracketed prefix is cut only when the text really begins with it; any other message passes
  // whole.
  std::string text = what.rfind("[json.exception.", 0) == 0 && close != std::string::npos ? what.substr(close + 2) : what;
  constexpr std::string_view kLastRead = "; last read: '";
  size_t quote = text.find(kLastRead);
  if (quote == std::string::npos) return short_quote(text, 400);
  std::string_view rest(text);
  rest = rest.substr(quote + kLastRead.size());
  // The token ends at the quote before "; expected …" when the message goes on, else at the end.
  size_t close_quote = rest.rfind("'; expected ");
  if (close_quote == std::string_view::npos) close_quote = rest.rfind('\'');
  std::string_view token = rest.substr(0, close_quote);
  std::string_view after = close_quote == std::string_view::npos ? std::string_view() : rest.substr(close_quote + 1);
  // The three pieces are shortened separately, the token hardest of all, so a long token cannot
  // crowd out what was expected.
  return short_quote(std::string_view(text).substr(0, quote), 400) + std::string(kLastRead) + short_quote(token, 24) + "'" +
         short_quote(after, 200);
}

// One object of a parsed body and the fields read from it.
class Fields {
 public:
  // Only references are kept, so the object, the index and the positions must outlive this;
  // read_record holds them until its fill function has returned.
  Fields(const json& object, const std::map<std::string, size_t>& index, const KeyPositions& positions)
      : object_(object), index_(index), positions_(positions) {}

  // The member's value, or null when absent.
  const json* find(const char* name) const {
    auto it = object_.find(name);
    return it == object_.end() ? nullptr : &*it;
  }

  std::string where(const char* name) const {
    auto it = index_.find(name);
    // With no remembered place for the key, the end of the text is given instead.
    if (it == index_.end() || it->second >= positions_.keys.size()) return at(positions_.end);
    return at(positions_.keys[it->second]);
  }

  Status missing(const char* name) const {
    // An absent member has no place of its own, so the message points to the end of the body.
    return err(fmt::format("missing field `{}` {}", name, at(positions_.end)));
  }
  Status wrong(const char* name, const char* expected) const {
    return err(fmt::format("invalid type for field `{}`: expected {} {}", name, expected, where(name)));
  }

  Status text(const char* name, std::string* out) const {
    const json* v = find(name);
    if (!v) return missing(name);
    // A null is refused here like any other wrong type; only the readers with "optional" in their
    // name accept it.
    if (!v->is_string()) return wrong(name, "a string");
    *out = v->get<std::string>();
    return {};
  }
  // A text that names a file or folder: a NUL byte would cut it short where it reaches the system.
  Status path(const char* name, std::string* out) const {
    if (Status s = text(name, out); !s) return s;
    return no_nul(name, *out);
  }
  Status optional_path(const char* name, std::optional<std::string>* out) const {
    if (Status s = optional_text(name, out); !s) return s;
    return *out ? no_nul(name, **out) : Status{};
  }
  Status no_nul(const char* name, const std::string& value) const {
    if (value.find('\0') == std::string::npos) return {};
    return err(fmt::format("invalid value for field `{}`: a path must not contain NUL characters {}", name, where(name)));
  }
  Status optional_text(const char* name, std::optional<std::string>* out) const {
    const json* v = find(name);
    // Absent and null are treated alike: the output keeps the value it had.
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return wrong(name, "a string or null");
    *out = v->get<std::string>();
    return {};
  }
  Status boolean(const char* name, bool* out, bool required) const {
    const json* v = find(name);
    // A member that is not required may be absent, which keeps the record's default, but an
    // explicit null is still refused below.
    if (!v) return required ? missing(name) : Status{};
    if (!v->is_boolean()) return wrong(name, "a boolean");
    *out = v->get<bool>();
    return {};
  }
  Status number(const char* name, double* out, bool required) const {
    const json* v = find(name);
    if (!v) return required ? missing(name) : Status{};
    // Whole numbers pass as well as fractions, so 24 and 23.976 are both accepted.
    if (!v->is_number()) return wrong(name, "a number");
    *out = v->get<double>();
    return {};
  }
  Status optional_number(const char* name, std::optional<double>* out) const {
    const json* v = find(name);
    if (!v || v->is_null()) return {};
    if (!v->is_number()) return wrong(name, "a number or null");
    *out = v->get<double>();
    return {};
  }
  Status unsigned_integer(const char* name, uint64_t* out) const {
    const json* v = find(name);
    if (!v) return missing(name);
    // nlohmann stores a whole number without a minus sign as unsigned, so 7 passes while -1 and
    // 7.0 are refused.
    if (!v->is_number_unsigned()) return wrong(name, "an integer from 0 to 18446744073709551615");
    *out = v->get<uint64_t>();
    return {};
  }
  Status optional_unsigned(const char* name, std::optional<uint64_t>* out) const {
    const json* v = find(name);
    if (!v || v->is_null()) return {};
    if (!v->is_number_unsigned()) return wrong(name, "an integer from 0 to 18446744073709551615 or null");
    *out = v->get<uint64_t>();
    return {};
  }
  Status texts(const char* name, std::vector<std::string>* out, bool required) const {
    const json* v = find(name);
    if (!v) return required ? missing(name) : Status{};
    if (!v->is_array()) return wrong(name, "an array of strings");
    for (const auto& item : *v) {
      if (!item.is_string()) return wrong(name, "an array of strings");
      // Items before a bad one have already been added; that does no harm because read_record
      // discards the record on an error.
      out->push_back(item.get<std::string>());
    }
    return {};
  }

 private:
  const json& object_;
  const std::map<std::string, size_t>& index_;
  const KeyPositions& positions_;
};

// Parses the body; `fill` reads the fields of the top-level object.
template <class Record, class Fill>
Result<Record> read_record(std::string_view body, Fill fill) {
  // Excessive nesting is refused before the parser builds anything from the body.
  if (auto deep = json_nesting_error(body)) return err(*deep);
  RecordSax sax;
  // The last argument asks for strict parsing: anything but blanks after the document is an error.
  bool parsed = json::sax_parse(body.begin(), body.end(), &sax, json::input_format_t::json, true);
  KeyPositions positions = scan_key_positions(body);
  // This comes before the test of parsed, because a repeated key also ends the parse as failed but
  // leaves no message in failure.
  if (sax.duplicate_key_index) {
    Position p = *sax.duplicate_key_index < positions.keys.size() ? positions.keys[*sax.duplicate_key_index]
                                                                  : positions.end;
    return err(fmt::format("duplicate field `{}` {}", short_quote(sax.duplicate_key), at(p)));
  }
  if (!parsed) return err(plain_message(sax.failure.empty() ? std::string("invalid JSON") : sax.failure));
  if (!sax.root.is_object()) return err(fmt::format("expected a JSON object {}", at(Position{})));
  // Static because Fields keeps a reference to it. It serves an object without remembered keys,
  // such as {}.
  static const std::map<std::string, size_t> kNone;
  auto it = sax.key_index.find("");
  Fields fields(sax.root, it == sax.key_index.end() ? kNone : it->second, positions);
  Record record;
  // The answer is never null, so a caller may dereference it even when the member has no keys.
  auto nested = [&](const char* name) {
    auto n = sax.key_index.find(name);
    return n == sax.key_index.end() ? &kNone : &n->second;
  };
  if (Status read = fill(fields, record, sax.root, nested, positions); !read) return err(read.error());
  return record;
}

// Returns from the enclosing function, here the fill function, at the first failure, so the order
// of the calls decides which of several errors is reported.
#define VL_TRY(expr)                  \
  do {                                \
    if (Status s_ = (expr); !s_) return s_; \
  } while (0)

}  // namespace

Result<CommandAckRequest> read_command_ack_request(std::string_view body) {
  return read_record<CommandAckRequest>(body, [](const Fields& f, CommandAckRequest& r, auto&, auto, auto&) {
    // Read as an unsigned integer and not as a double, which could not hold every id above 2^53
    // exactly: 9007199254740993 would be rounded.
    return f.unsigned_integer("id", &r.id);
  });
}

Result<HotkeyRegistrationRequest> read_hotkey_request(std::string_view body) {
  // The list must be present but may be empty.
  return read_record<HotkeyRegistrationRequest>(
      body, [](const Fields& f, HotkeyRegistrationRequest& r, auto&, auto, auto&) { return f.texts("chords", &r.chords, true); });
}

Result<PanelDiagnosticRequest> read_panel_diagnostic_request(std::string_view body) {
  return read_record<PanelDiagnosticRequest>(body, [](const Fields& f, PanelDiagnosticRequest& r, auto&, auto, auto&) -> Status {
    // Only the panel version is required; the lists stay at their defaults when absent.
    VL_TRY(f.text("panelVersion", &r.panel_version));
    VL_TRY(f.optional_text("premiereVersion", &r.premiere_version));
    VL_TRY(f.texts("recentReasonCodes", &r.recent_reason_codes, false));
    VL_TRY(f.texts("lastOperations", &r.last_operations, false));
    return f.texts("eventCodes", &r.event_codes, false);
  });
}

Result<ProjectCacheRequest> read_project_cache_request(std::string_view body) {
  return read_record<ProjectCacheRequest>(body, [](const Fields& f, ProjectCacheRequest& r, auto&, auto, auto&) -> Status {
    VL_TRY(f.path("outputDir", &r.output_dir));
    return f.optional_text("kind", &r.kind);
  });
}

Result<MediaInfoRequest> read_media_info_request(std::string_view body) {
  return read_record<MediaInfoRequest>(
      body, [](const Fields& f, MediaInfoRequest& r, auto&, auto, auto&) { return f.path("sourcePath", &r.source_path); });
}

Result<VerifyMediaRequest> read_verify_media_request(std::string_view body) {
  return read_record<VerifyMediaRequest>(body, [](const Fields& f, VerifyMediaRequest& r, auto&, auto, auto&) -> Status {
    VL_TRY(f.path("candidatePath", &r.candidate_path));
    VL_TRY(f.optional_text("fingerprint", &r.fingerprint));
    VL_TRY(f.optional_text("fullFingerprintSha256", &r.full_fingerprint_sha256));
    return f.optional_unsigned("sizeBytes", &r.size_bytes);
  });
}

Result<ThumbnailRequest> read_thumbnail_request(std::string_view body) {
  return read_record<ThumbnailRequest>(body, [](const Fields& f, ThumbnailRequest& r, auto&, auto, auto&) -> Status {
    VL_TRY(f.path("sourcePath", &r.source_path));
    // Without this member the record's own default time is used.
    return f.number("atSeconds", &r.at_seconds, false);
  });
}

Result<SongTempoRequest> read_song_tempo_request(std::string_view body) {
  return read_record<SongTempoRequest>(body, [](const Fields& f, SongTempoRequest& r, auto&, auto, auto&) -> Status {
    VL_TRY(f.path("sourcePath", &r.source_path));
    return f.optional_number("tapBpm", &r.tap_bpm);
  });
}

Result<RampJobRequest> read_ramp_job_request(std::string_view body) {
  return read_record<RampJobRequest>(
      body, [](const Fields& f, RampJobRequest& r, const json& root, auto nested, const KeyPositions& positions) -> Status {
        VL_TRY(f.path("sourcePath", &r.source_path));
        VL_TRY(f.boolean("sourceCodec", &r.source_codec, true));
        VL_TRY(f.number("inSeconds", &r.in_seconds, true));
        VL_TRY(f.number("outSeconds", &r.out_seconds, true));
        VL_TRY(f.texts("ramps", &r.ramps, true));
        // Pace and ramp names are checked for their type only, not against a list of known values.
        VL_TRY(f.text("pace", &r.pace));
        // Absent or null leaves conform unset, but once it is an object its fps is required.
        if (const json* conform = f.find("conform"); conform && !conform->is_null()) {
          if (!conform->is_object()) return f.wrong("conform", "an object with fps, or null");
          Fields inner(*conform, *nested("conform"), positions);
          ConformRequest c;
          if (Status s = inner.number("fps", &c.fps, true); !s) return err("conform: " + s.error());
          r.conform = c;
        }
        VL_TRY(f.boolean("reversed", &r.reversed, false));
        VL_TRY(f.number("speed", &r.speed, false));
        VL_TRY(f.optional_text("clock", &r.clock));
        VL_TRY(f.optional_number("clockFps", &r.clock_fps));
        VL_TRY(f.boolean("stabilize", &r.stabilize, false));
        VL_TRY(f.optional_text("colorTag", &r.color_tag));
        // May be absent or null; a folder that is given must be free of NUL characters, like the
        // source path.
        VL_TRY(f.optional_path("outputDir", &r.output_dir));
        (void)root;
        return f.optional_number("barSeconds", &r.bar_seconds);
      });
}

}  // namespace vl
