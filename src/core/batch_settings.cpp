/*
 * Reads batch settings from JSON text in two passes. The parser's events first build a tree of
 * Nodes, which keeps repeated keys that an ordinary JSON object would merge. The tree's root is
 * then walked in written order over a copy of the defaults, and each known key is handed to the
 * reader registered for it; the first failure ends the walk and travels back as text. Readers
 * check types and integer widths, while names such as a codec or layout are stored as given. The
 * number formatting serves both stored rates and error messages.
 */
#include "core/batch_settings.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/pressure.h"

namespace vl {

namespace {

using nlohmann::json;

// A JSON value as written: objects keep every key in order, repeated ones included, and
// integers stay apart from floats.
struct Node {
  // kind tells which value field below counts; the others keep their defaults. Signed and unsigned
  // are separate because the parser reports a whole number with a minus sign as signed and one
  // without as unsigned, so values up to 2^64 - 1 stay exact.
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;
  std::string key;            // the member name, for a member of an object
  // Used by arrays, as members is by objects. Both hold their Nodes by value, so a Node owns its
  // whole subtree.
  std::vector<Node> items;
  std::vector<Node> members;  // in written order, each with its key
};

// Builds Nodes from the reader's events.
class NodeBuilder : public nlohmann::json_sax<json> {
 public:
  // Complete only after a successful parse; after a failure it may hold a partial tree, which
  // deserialize_batch_settings does not read.
  Node root;
  std::string failure;

  // Each scalar event stores a finished Node and returns true, which tells the parser to go on;
  // false would stop it.
  bool null() override { return put(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.kind = Node::Kind::boolean;
    n.boolean = v;
    return put(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n;
    n.kind = Node::Kind::integer;
    n.integer = v;
    return put(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n;
    n.kind = Node::Kind::unsigned_integer;
    n.unsigned_integer = v;
    return put(std::move(n));
  }
  // Only the double is kept, not the written text, so 30.0 and 3e1 give equal Nodes.
  bool number_float(number_float_t v, const string_t&) override {
    Node n;
    n.kind = Node::Kind::floating;
    n.floating = v;
    return put(std::move(n));
  }
  bool string(string_t& v) override {
    Node n;
    n.kind = Node::Kind::string;
    n.text = std::move(v);
    return put(std::move(n));
  }
  bool binary(binary_t&) override { return put(Node{}); }
  bool start_object(std::size_t) override {
    Node n;
    n.kind = Node::Kind::object;
    return open(std::move(n));
  }
  // The name arrives before its value and waits here until place attaches it to the next Node. One
  // slot is enough even for nested objects, because the outer name is taken when the inner object
  // opens, before any inner key arrives.
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    Node n;
    n.kind = Node::Kind::array;
    return open(std::move(n));
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    failure = e.what();
    return false;
  }

 private:
  // The containers still open, outermost first. These pointers stay valid because only the
  // innermost open container grows, and a reallocation of its vector moves only children that are
  // already closed.
  std::vector<Node*> stack_;
  std::string pending_key_;
  bool have_root_ = false;

  // Stores a Node in the innermost open container, or as the root when none is open, and returns
  // its final address. open pushes that address, so later children land in the stored Node and not
  // in the moved-from argument.
  Node* place(Node n) {
    if (stack_.empty()) {
      root = std::move(n);
      have_root_ = true;
      return &root;
    }
    Node& parent = *stack_.back();
    if (parent.kind == Node::Kind::array) {
      parent.items.push_back(std::move(n));
      return &parent.items.back();
    }
    n.key = std::move(pending_key_);
    parent.members.push_back(std::move(n));
    return &parent.members.back();
  }
  bool put(Node n) {
    place(std::move(n));
    return true;
  }
  bool open(Node n) {
    stack_.push_back(place(std::move(n)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
};

// Rust's debug form of a text: quoted, with quotes, backslashes and control characters escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  // Read as unsigned so that UTF-8 bytes from 0x80 up do not compare as negative and get escaped;
  // they pass through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Lets an error tell a float from an integer: the float 30 reads 30.0, the integer reads 30. The
// finiteness test keeps ".0" off inf and NaN, which have no point either.
std::string float_text(double v) {
  std::string text = shortest_number_text(v);
  if (std::isfinite(v) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

// What the reader met, as its errors name it.
std::string unexpected(const Node& n) {
  // Scalars are named with their value, containers by kind alone, so a large array does not end up
  // in the message.
  switch (n.kind) {
    case Node::Kind::null: return "null";
    case Node::Kind::boolean: return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
    case Node::Kind::integer: return fmt::format("integer `{}`", n.integer);
    case Node::Kind::unsigned_integer: return fmt::format("integer `{}`", n.unsigned_integer);
    case Node::Kind::floating: return fmt::format("floating point `{}`", float_text(n.floating));
    case Node::Kind::string: return "string " + quoted(n.text);
    case Node::Kind::array: return "sequence";
    case Node::Kind::object: return "map";
  }
  return "null";
}

// The boolean true given for a text field yields "invalid type: boolean `true`, expected a
// string".
Error invalid_type(const Node& n, std::string_view expected) {
  return err(fmt::format("invalid type: {}, expected {}", unexpected(n), expected));
}

bool is_number(const Node& n) {
  return n.kind == Node::Kind::integer || n.kind == Node::Kind::unsigned_integer || n.kind == Node::Kind::floating;
}

// Call it after is_number: another kind would fall through to floating and read as 0. Integers
// beyond 2^53 may be rounded to a nearby double.
double number_of(const Node& n) {
  if (n.kind == Node::Kind::integer) return static_cast<double>(n.integer);
  if (n.kind == Node::Kind::unsigned_integer) return static_cast<double>(n.unsigned_integer);
  return n.floating;
}

// Null is a type error here, unlike in read_optional_text, because the field has no unset state.
Status read_text(const Node& n, std::string& out) {
  if (n.kind != Node::Kind::string) return invalid_type(n, "a string");
  out = n.text;
  return {};
}

// An explicit null clears the field, which matches leaving the key out, since the optional texts
// default to unset.
Status read_optional_text(const Node& n, std::optional<std::string>& out) {
  if (n.kind == Node::Kind::null) {
    out.reset();
    return {};
  }
  if (n.kind != Node::Kind::string) return invalid_type(n, "a string");
  out = n.text;
  return {};
}

Status read_bool(const Node& n, bool& out) {
  if (n.kind != Node::Kind::boolean) return invalid_type(n, "a boolean");
  out = n.boolean;
  return {};
}

// Whole numbers are accepted too, so 2 and 2.0 store the same value.
Status read_number(const Node& n, double& out) {
  if (!is_number(n)) return invalid_type(n, "f64");
  out = number_of(n);
  return {};
}

Status read_optional_number(const Node& n, std::optional<double>& out) {
  if (n.kind == Node::Kind::null) {
    out.reset();
    return {};
  }
  // Read into a local first, so a wrong type leaves out untouched.
  double v = 0;
  if (Status read = read_number(n, v); !read) return read;
  out = v;
  return {};
}

// An unsigned integer of at most `max`; `type` names it in the errors ("usize", "u32").
Status read_unsigned(const Node& n, uint64_t max, std::string_view type, uint64_t& out) {
  if (n.kind == Node::Kind::unsigned_integer && n.unsigned_integer <= max) {
    out = n.unsigned_integer;
    return {};
  }
  // The parser reports -0 as signed, and it is accepted here as 0. The sign is tested before the
  // cast, otherwise -1 would turn into 2^64 - 1.
  if (n.kind == Node::Kind::integer && n.integer >= 0 && static_cast<uint64_t>(n.integer) <= max) {
    out = static_cast<uint64_t>(n.integer);
    return {};
  }
  // A whole number that is negative or above max has the right type but a bad value, so it is
  // worded differently: 4294967296 for a u32 gives "invalid value: integer `4294967296`, expected
  // u32". A float such as 1280.0 falls through to the type error.
  if (n.kind == Node::Kind::integer || n.kind == Node::Kind::unsigned_integer) {
    return err(fmt::format("invalid value: {}, expected {}", unexpected(n), type));
  }
  return invalid_type(n, type);
}

Status read_texts(const Node& n, std::vector<std::string>& out) {
  if (n.kind != Node::Kind::array) return invalid_type(n, "a sequence");
  // Collected apart and moved in at the end: the given list replaces the default one instead of
  // extending it, and a bad item leaves out unchanged.
  std::vector<std::string> list;
  for (const Node& item : n.items) {
    if (item.kind != Node::Kind::string) return invalid_type(item, "a string");
    list.push_back(item.text);
  }
  out = std::move(list);
  return {};
}

// Takes a non-negative whole number, "auto" in any ASCII case, or a number as text. A negative
// number, a float or another kind is refused with a single message that does not name the value.
Status read_workers(const Node& n, StoredWorkers& out) {
  if (n.kind == Node::Kind::unsigned_integer || (n.kind == Node::Kind::integer && n.integer >= 0)) {
    out = {false, n.kind == Node::Kind::integer ? static_cast<uint64_t>(n.integer) : n.unsigned_integer};
    return {};
  }
  if (n.kind == Node::Kind::string) {
    if (ascii_lower(n.text) == "auto") {
      out = StoredWorkers{};
      return {};
    }
    // Text that does not parse as a count is not an error; it gives one fixed engine.
    auto count = parse_unsigned_text(n.text);
    out = {false, count ? *count : 1};
    return {};
  }
  return err("data did not match any variant of untagged enum StoredWorkers");
}

// Every accepted form ends as text: 25 and 25.0 both store "25", and a text such as "30000/1001"
// is kept without being parsed.
Status read_rate(const Node& n, std::string& out) {
  switch (n.kind) {
    case Node::Kind::string: out = n.text; return {};
    case Node::Kind::integer: out = std::to_string(n.integer); return {};
    case Node::Kind::unsigned_integer: out = std::to_string(n.unsigned_integer); return {};
    case Node::Kind::floating: out = shortest_number_text(n.floating); return {};
    default: return err("data did not match any variant of untagged enum StoredRate");
  }
}

// Accepts null to clear, an array [in, out], or an object with inS and outS. The range is assigned
// only once both ends have been read, so a failure keeps the earlier value.
Status read_pick(const Node& n, std::optional<PickRange>& out) {
  if (n.kind == Node::Kind::null) {
    out.reset();
    return {};
  }
  PickRange pick;
  if (n.kind == Node::Kind::array) {
    if (n.items.size() != 2) {
      return err(fmt::format("invalid length {}, expected struct PickRange with 2 elements", n.items.size()));
    }
    if (Status read = read_number(n.items[0], pick.in_s); !read) return read;
    if (Status read = read_number(n.items[1], pick.out_s); !read) return read;
    out = pick;
    return {};
  }
  if (n.kind != Node::Kind::object) return invalid_type(n, "struct PickRange");
  bool have_in = false, have_out = false;
  for (const auto& value : n.members) {
    const std::string& key = value.key;
    if (key != "inS" && key != "outS") continue;
    // Refers to the flag of the current key, so one test covers both names. A repeated key is
    // refused before its value is looked at.
    bool& seen = key == "inS" ? have_in : have_out;
    if (seen) return err(fmt::format("duplicate field `{}`", key));
    seen = true;
    if (Status read = read_number(value, key == "inS" ? pick.in_s : pick.out_s); !read) return read;
  }
  if (!have_in) return err("missing field `inS`");
  if (!have_out) return err("missing field `outS`");
  out = pick;
  return {};
}

using KeyReader = std::function<Status(const Node&, BatchSettings&)>;

// Built once on first use and not changed afterwards, which lets settings_from_node use a reader's
// position as a stable index. A new setting needs a row here, or its key is silently ignored.
const std::map<std::string, KeyReader, std::less<>>& key_readers() {
  static const std::map<std::string, KeyReader, std::less<>> readers = {
      {"outputDir", [](const Node& n, BatchSettings& s) { return read_optional_text(n, s.output_dir); }},
      {"projectName", [](const Node& n, BatchSettings& s) { return read_text(n, s.project_name); }},
      {"rampsFolder", [](const Node& n, BatchSettings& s) { return read_optional_text(n, s.ramps_folder); }},
      {"outputMode", [](const Node& n, BatchSettings& s) { return read_text(n, s.output_mode); }},
      {"preset", [](const Node& n, BatchSettings& s) { return read_text(n, s.preset); }},
      {"autoPresets", [](const Node& n, BatchSettings& s) { return read_texts(n, s.auto_presets); }},
      {"autoSingleShot", [](const Node& n, BatchSettings& s) { return read_bool(n, s.auto_single_shot); }},
      {"wobbleSensitivity", [](const Node& n, BatchSettings& s) { return read_number(n, s.wobble_sensitivity); }},
      {"directionSensitivity",
       [](const Node& n, BatchSettings& s) { return read_number(n, s.direction_sensitivity); }},
      {"shortestMoment", [](const Node& n, BatchSettings& s) { return read_number(n, s.shortest_moment); }},
      {"conformFps", [](const Node& n, BatchSettings& s) { return read_rate(n, s.conform_fps); }},
      {"mediaOriginal", [](const Node& n, BatchSettings& s) { return read_bool(n, s.media_original); }},
      {"stabilization", [](const Node& n, BatchSettings& s) { return read_text(n, s.stabilization); }},
      {"codec", [](const Node& n, BatchSettings& s) { return read_text(n, s.codec); }},
      {"moments", [](const Node& n, BatchSettings& s) { return read_text(n, s.moments); }},
      {"workers", [](const Node& n, BatchSettings& s) { return read_workers(n, s.workers); }},
      {"workerCeiling",
       [](const Node& n, BatchSettings& s) {
         return read_unsigned(n, std::numeric_limits<uint64_t>::max(), "usize", s.worker_ceiling);
       }},
      {"analysisWidth",
       [](const Node& n, BatchSettings& s) {
         // read_unsigned writes 64 bits, so the value passes through a local. The u32 bound makes
         // the narrowing lossless, and a failed read leaves the field alone.
         uint64_t width = 0;
         Status read = read_unsigned(n, std::numeric_limits<uint32_t>::max(), "u32", width);
         if (read) s.analysis_width = static_cast<uint32_t>(width);
         return read;
       }},
      {"ramps", [](const Node& n, BatchSettings& s) { return read_texts(n, s.ramps); }},
      {"rampPace", [](const Node& n, BatchSettings& s) { return read_text(n, s.ramp_pace); }},
      {"rampAsIs", [](const Node& n, BatchSettings& s) { return read_bool(n, s.ramp_as_is); }},
      {"rampRequest", [](const Node& n, BatchSettings& s) { return read_bool(n, s.ramp_request); }},
      {"forceStabilize", [](const Node& n, BatchSettings& s) { return read_bool(n, s.force_stabilize); }},
      {"pick", [](const Node& n, BatchSettings& s) { return read_pick(n, s.pick); }},
      {"trimsFirst", [](const Node& n, BatchSettings& s) { return read_bool(n, s.trims_first); }},
      {"outputLayout", [](const Node& n, BatchSettings& s) { return read_text(n, s.output_layout); }},
      {"playStride", [](const Node& n, BatchSettings& s) { return read_number(n, s.play_stride); }},
      {"reversePlay", [](const Node& n, BatchSettings& s) { return read_bool(n, s.reverse_play); }},
      {"barSeconds", [](const Node& n, BatchSettings& s) { return read_optional_number(n, s.bar_seconds); }},
      {"xmlLayout", [](const Node& n, BatchSettings& s) { return read_text(n, s.xml_layout); }},
      {"xmlTimelines", [](const Node& n, BatchSettings& s) { return read_text(n, s.xml_timelines); }},
      {"colorTag", [](const Node& n, BatchSettings& s) { return read_optional_text(n, s.color_tag); }},
      {"eraseSubstrate", [](const Node& n, BatchSettings& s) { return read_bool(n, s.erase_substrate); }},
  };
  return readers;
}

Result<BatchSettings> settings_from_node(const Node& root) {
  if (root.kind != Node::Kind::object) return invalid_type(root, "struct BatchSettings");
  // Starts from the defaults: a key given overwrites its field, the others keep the default.
  BatchSettings settings = default_batch_settings();
  const auto& readers = key_readers();
  // One flag for each reader, at the reader's position in the sorted map.
  std::vector<bool> seen(readers.size(), false);
  for (const auto& value : root.members) {
    const std::string& key = value.key;
    auto it = readers.find(key);
    // Unknown keys are skipped before the duplicate test, so they may also repeat.
    if (it == readers.end()) continue;
    auto index = static_cast<size_t>(std::distance(readers.begin(), it));
    // A second occurrence is refused even when it carries the same value.
    if (seen[index]) return err(fmt::format("duplicate field `{}`", key));
    seen[index] = true;
    if (Status read = it->second(value, settings); !read) return Error{read.error()};
  }
  return settings;
}

}  // namespace

std::vector<std::string> default_auto_presets() { return {"smooth", "moderate", "action", "shaky"}; }

// A bare BatchSettings has an empty preset list and a ceiling of 1; both are filled in here, so
// start from this function when defaults are wanted.
BatchSettings default_batch_settings() {
  BatchSettings settings;
  settings.auto_presets = default_auto_presets();
  settings.worker_ceiling = default_engine_ceiling(physical_cpu_count());
  return settings;
}

// The outer loop runs over the canonical names, which fixes the order, and the break keeps repeats
// out: {"Shaky", "smooth", "SHAKY"} gives {"smooth", "shaky"}. Unknown names are dropped, and an
// empty result means all four.
std::vector<std::string> normalize_auto_presets(const std::vector<std::string>& list) {
  std::vector<std::string> kept;
  for (const auto& name : default_auto_presets()) {
    for (const auto& entry : list) {
      if (ascii_lower(entry) == name) {
        kept.push_back(name);
        break;
      }
    }
  }
  return kept.empty() ? default_auto_presets() : kept;
}

Result<BatchSettings> deserialize_batch_settings(std::string_view json_text) {
  // Runs before any Node exists: Nodes nest by value, so destroying a tree recurses as deep as the
  // text nests.
  if (auto deep = json_nesting_error(json_text)) return err(*deep);
  NodeBuilder builder;
  bool parsed = json::sax_parse(json_text.begin(), json_text.end(), &builder);
  // The parser's own message is preferred; the fixed text covers a stop that left none.
  if (!parsed) return err(builder.failure.empty() ? std::string("invalid JSON") : builder.failure);
  return settings_from_node(builder.root);
}

// For command `x` and reason "missing field `inS`" the result is "invalid args `settings` for
// command `x`: missing field `inS`".
std::string settings_argument_error(std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `settings` for command `{}`: {}", command, reason);
}

std::string shortest_number_text(double value) {
  // Values that are not finite get fixed spellings, and a NaN is written without regard to its
  // sign.
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
  // Fixed notation can be long: the largest double has 309 digits, and the smallest need over 320
  // characters of mostly zeros. 400 bytes hold both, with a sign.
  char buffer[400];
  // Without a precision, to_chars writes the fewest digits that read back as the same double, so
  // 29.97 stays "29.97" and 30.0 becomes "30".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

}  // namespace vl
