// The contract between the page and the core, read from both sides: the core's command table
// (names, declared keys and their kinds) and its events with who hears each, against the page's
// callCore calls (names and argument keys, with the values the page writes out) and its
// listeners, which tests/page/contract.mjs reads from the page's own sources. Every command is
// one the page calls, every event marked for the page is one it listens to.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "app/command_table.h"
#include "app/decode.h"
#include "core/events.h"
#include "platform/platform.h"
#include "support/fixtures.h"

namespace {

using nlohmann::json;

// The page's side, as contract.mjs reads it from a folder laid out as ui/js (order.txt first).
json read_page(const std::string& js_dir) {
  // The folder is an argument so that the same reader serves the real sources and the fixture page
  // below.
  auto r = vltest::run_process("node", {vltest::source_dir() + "/tests/page/contract.mjs", js_dir});
  EXPECT_EQ(r.status, 0) << r.err;
  // With exceptions off, unreadable output parses to a discarded value, which is not an object.
  // The expectations record the failure without ending the test, and the substitute object still
  // has the three keys that contract_problems indexes.
  json page = json::parse(r.out, nullptr, false);
  EXPECT_TRUE(page.is_object()) << r.out << r.err;
  return page.is_object() ? page : json{{"calls", json::array()}, {"listens", json::array()}, {"problems", {"unread"}}};
}

// Whether a value of this JSON type can be what the key's kind accepts.
bool kind_takes(vl::ArgKind kind, const std::string& type) {
  using K = vl::ArgKind;
  // Only the JSON type is compared here. A number passes for a count even if it might be negative,
  // and an array passes for each list kind whatever its elements are; finer faults show only when
  // the page writes the value out and key_problem has it decoded.
  if (kind == K::any_json) return true;
  if (type == "string") return kind == K::text || kind == K::action;
  if (type == "number") return kind == K::number || kind == K::count;
  if (type == "boolean") return kind == K::boolean;
  if (type == "object") return kind == K::object || kind == K::object_or_array || kind == K::action;
  if (type == "array")
    return kind == K::text_list || kind == K::object_or_array || kind == K::object_list || kind == K::number_pair ||
           kind == K::window_targets || kind == K::full_targets;
  return false;  // "absent" is the caller's to judge
}

// What one page value of a declared key makes the core answer: nothing when it decodes.
std::optional<std::string> key_problem(const std::string& where, const std::string& command, const vl::ArgSpec& spec,
                                       const json& value) {
  // Decoding with this one spec alone keeps the command's other keys out of the answer. It is
  // stricter than the type test: "BATCH_PAUSED" is a string, which kind_takes would accept for an
  // action, yet the decoder refuses it. A written null counts as a value too, so it is decoded and
  // not taken for a missing key.
  if (value.contains("value")) {
    // The page writes the value out: the core's own reading of it is the answer.
    if (auto refused = vl::decode_args(command, {spec}, json{{spec.key, value["value"]}}))
      return fmt::format("{}: the core refuses the page's {}", where, *refused);
    return std::nullopt;
  }
  const std::string type = value.value("type", "unknown");
  // A value whose type cannot be told from the source, such as a plain variable, gets the benefit
  // of the doubt.
  if (type == "unknown") return std::nullopt;
  // One branch of the page's expression leaves the key out, as in `path: paused ? path :
  // undefined`. That is a fault only when the command requires the key.
  if (type == "absent") {
    if (spec.optional) return std::nullopt;
    return fmt::format("{}: `{}` needs `{}`, which the page may leave out", where, command, spec.key);
  }
  if (kind_takes(spec.kind, type)) return std::nullopt;
  return fmt::format("{}: `{}` takes `{}` as {}, the page sends a {}", where, command, spec.key,
                     vl::expected_text(spec.kind), type);
}

// Every way the page and the core disagree, one sentence each: the page's calls in its order,
// the commands nobody calls, then the events.
std::vector<std::string> contract_problems(const json& page, const std::vector<vl::CommandSpec>& table,
                                           std::span<const vl::EventSpec> events,
                                           const std::set<std::string>& platform_events) {
  std::vector<std::string> problems = page["problems"].get<std::vector<std::string>>();
  std::map<std::string, const vl::CommandSpec*> commands;
  // The pointers lead into the caller's table, which must stay unchanged while they are used.
  for (const auto& spec : table) commands[spec.name] = &spec;

  for (const auto& call : page["calls"]) {
    const std::string where = call["where"];
    // One call can name several commands, as in `paused ? "resume_batch" : "pause_batch"`; each is
    // checked against the same keys.
    for (const auto& name : call["commands"]) {
      const std::string command = name;
      auto found = commands.find(command);
      if (found == commands.end()) {
        problems.push_back(fmt::format("{}: the page calls `{}`, which the core has no command for", where, command));
        // Without a spec there are no keys to compare, so an unknown command gives one problem and
        // not one more for each key sent.
        continue;
      }
      const vl::CommandSpec& spec = *found->second;
      std::set<std::string> declared;
      for (const auto& key : spec.keys) {
        declared.insert(key.key);
        if (!call["keys"].contains(key.key)) {
          // An open call spreads an object into its arguments, so a key that is not visible may
          // still be sent. That is why `{ ...path }` passes where `{}` is reported.
          if (!key.optional && !call["open"].get<bool>())
            problems.push_back(fmt::format("{}: `{}` needs `{}`, which the page leaves out", where, command, key.key));
          continue;
        }
        // A key has one entry for each value the page may send, and each is judged alone: `path ||
        // null` passes for its unknown part and fails for the null.
        for (const auto& value : call["keys"][key.key]) {
          if (auto problem = key_problem(where, command, key, value)) problems.push_back(*problem);
        }
      }
      // The opposite direction: keys the page sends that the command does not declare. This
      // applies to open calls as well, for the keys they do spell out.
      for (const auto& [key, values] : call["keys"].items()) {
        if (!declared.contains(key))
          problems.push_back(fmt::format("{}: the page sends `{}` to `{}`, which does not read it", where, key, command));
      }
    }
  }

  // Gathered over all calls before the table is walked, so a command counts as called wherever its
  // call stands.
  std::set<std::string> called;
  for (const auto& call : page["calls"])
    for (const auto& name : call["commands"]) called.insert(name.get<std::string>());
  for (const auto& spec : table) {
    if (!called.contains(spec.name))
      problems.push_back(fmt::format("the core has `{}`, which the page never calls", spec.name));
  }

  std::map<std::string, std::string> heard;  // event → where the page listens to it
  // emplace keeps the first place when an event is listened to more than once, so a problem names
  // that one. The map also sorts by event name, which sets the order of the last loop.
  for (const auto& listen : page["listens"]) heard.emplace(listen["name"], listen["where"]);
  std::set<std::string> sent;
  for (const auto& event : events) {
    sent.insert(event.name);
    auto listener = heard.find(event.name);
    // A page event must have a listener and a driver event must not have one. A driver event
    // nobody on the page hears is in order, as `proxy-ready` is in the fixture.
    if (event.hearer == vl::Hearer::page && listener == heard.end())
      problems.push_back(fmt::format("the core sends `{}` to the page, which does not listen to it", event.name));
    if (event.hearer == vl::Hearer::driver && listener != heard.end())
      problems.push_back(fmt::format("{}: the page listens to `{}`, which the core marks for the driver alone",
                                     listener->second, event.name));
  }
  for (const auto& [name, where] : heard) {
    // Platform events are not in the core's event list, so they are exempted by name; otherwise
    // the drag-drop listener would be reported as hearing something nothing sends.
    if (!sent.contains(name) && !platform_events.contains(name))
      problems.push_back(fmt::format("{}: the page listens to `{}`, which nothing sends", where, name));
  }
  return problems;
}

std::vector<std::string> page_files(const std::string& js_dir) {
  std::vector<std::string> files;
  std::istringstream order(vltest::read_file(js_dir + "/order.txt"));
  for (std::string line; std::getline(order, line);) {
    // On a blank line the first search finds nothing and the whole line is erased; the second then
    // gives npos + 1, which is 0, and erases from the start of an empty string. Removing "\r"
    // keeps CRLF files from yielding names that cannot be opened.
    line.erase(0, line.find_first_not_of(" \t"));
    line.erase(line.find_last_not_of(" \t\r") + 1);
    if (!line.empty() && line[0] != '#') files.push_back(line);
  }
  return files;
}

TEST(Contract, PageAndCoreAgree) {
  const std::string js_dir = vltest::source_dir() + "/ui/js";
  json page = read_page(js_dir);
  // Runs the real sources against the full command table and event list, so adding a command or
  // page event on one side alone fails here.
  std::vector<std::string> problems =
      contract_problems(page, vl::command_table(), vl::kEvents, {vl::platform::kDragDropEvent});
  EXPECT_TRUE(problems.empty()) << fmt::format("{}", fmt::join(problems, "\n"));

  // The reader saw every call the sources make (each call of callCore but its own definition),
  // and every event the core sends to the page is among the listeners it found.
  size_t written = 0;
  for (const auto& file : page_files(js_dir)) {
    const std::string text = vltest::read_file(js_dir + "/" + file);
    // A plain text count, independent of contract.mjs, so that a call the reader overlooks cannot
    // pass unnoticed. It matches every `callCore(` in a file, even in a comment or a string, and
    // such a mention would upset the total below.
    const std::regex call(R"(\bcallCore\()");
    written += std::distance(std::sregex_iterator(text.begin(), text.end(), call), std::sregex_iterator());
  }
  // Calls the reader cannot resolve land in its problems and not in its calls, so both are added;
  // the one subtracted is the definition of callCore.
  EXPECT_EQ(page["calls"].size() + page["problems"].size(), written - 1);
  // A floor against a reader that finds few or no listeners, which the comparison of calls would
  // not reveal.
  EXPECT_GT(page["listens"].size(), 20u);
}

// Each fault the contract knows, in a small page of its own.
TEST(Contract, NamesEveryDisagreement) {
  const std::string dir = vltest::fresh_dir("contract-faults");
  vltest::write_file(dir + "/order.txt", "# the fixture page\ncalls.js\nlisten.js\n");
  vltest::write_file(dir + "/calls.js",
                     "function calls(path, paused) {\n"
                     "  callCore(\"no_such_command\", {});\n"                               // 2
                     "  callCore(\"reveal_path\", { path, select: true });\n"               // 3
                     "  callCore(\"reveal_path\", {});\n"                                   // 4
                     "  callCore(\"reveal_path\", { path: 5 });\n"                          // 5
                     "  callCore(\"start_watch\", { folder: path, routeByFolder: `x${path}` });\n"  // 6
                     "  callCore(\"record_ladybug_action\", { action: \"BATCH_PAUSED\" });\n"  // 7
                     "  callCore(paused ? \"resume_batch\" : \"pause_batch\");\n"          // 8
                     "  const command = \"stop_batch\";\n"
                     "  callCore(command);\n"                                               // 10
                     "  callCore(\"get_thumbnail\", { sourcePath: path, atSeconds: path || null });\n"  // 11
                     "  callCore(\"pin_batch_engines\", { count: -1 });\n"                   // 12
                     "  callCore(\"record_ladybug_action\", { action: { BATCH_STOPPED: null } });\n"  // 13
                     "  callCore(\"reveal_path\", { path: paused ? path : undefined });\n"  // 14
                     "  coreBridge.invoke(\"support_contact\");\n"                          // 15
                     "  return callCore(\"reveal_path\", { ...path });\n"                   // 16
                     "}\n");
  vltest::write_file(dir + "/listen.js",
                     "const HANDLERS = [\n"
                     "  [\"batch-state\", () => {}],\n"
                     "  [\"engine-log\", () => {}],\n"
                     "];\n"
                     "async function listen() {\n"
                     "  for (const [name, handler] of HANDLERS) await listenCore(name, handler);\n"
                     "  await listenCore(\"no-such-event\", () => {});\n"
                     "  await listenCore(\"vl://drag-drop\", () => {});\n"
                     "}\n");
  // The four rows cover both hearers, each with and without a listener. Only `engine-log` (driver,
  // heard) and `trims-ready` (page, unheard) are faults.
  const vl::EventSpec events[] = {
      {vl::Event::batch_state, "batch-state", vl::Hearer::page},
      {vl::Event::engine_log, "engine-log", vl::Hearer::driver},
      {vl::Event::trims_ready, "trims-ready", vl::Hearer::page},
      {vl::Event::proxy_ready, "proxy-ready", vl::Hearer::driver},
  };
  // The core's rows the fixture calls, and one it never calls.
  const std::set<std::string> rows = {"reveal_path",       "start_watch",       "record_ladybug_action",
                                      "resume_batch",      "pause_batch",       "get_thumbnail",
                                      "pin_batch_engines", "support_contact"};
  // The specs come from the real table, so the fixture is judged by the true keys and kinds.
  // Filtering is needed because each further command would add a sentence saying the page never
  // calls it.
  std::vector<vl::CommandSpec> table;
  for (const auto& spec : vl::command_table()) {
    if (rows.contains(spec.name)) table.push_back(spec);
  }
  std::vector<std::string> problems =
      contract_problems(read_page(dir), table, events, {vl::platform::kDragDropEvent});
  EXPECT_EQ(problems,
            (std::vector<std::string>{
                "ui/js/calls.js:10: callCore is called without the command's name written at the call",
                "ui/js/calls.js:15: the core is called around callCore",
                "ui/js/calls.js:2: the page calls `no_such_command`, which the core has no command for",
                "ui/js/calls.js:3: the page sends `select` to `reveal_path`, which does not read it",
                "ui/js/calls.js:4: `reveal_path` needs `path`, which the page leaves out",
                "ui/js/calls.js:5: the core refuses the page's invalid args `path` for command `reveal_path`: "
                "expected a string, found 5",
                "ui/js/calls.js:6: `start_watch` takes `routeByFolder` as true or false, the page sends a string",
                "ui/js/calls.js:7: the core refuses the page's invalid args `action` for command "
                "`record_ladybug_action`: expected a recent action name or an object with one key, that name, "
                "whose value is null, found \"BATCH_PAUSED\"",
                "ui/js/calls.js:11: the core refuses the page's invalid args `atSeconds` for command `get_thumbnail`: "
                "expected a number, found null",
                "ui/js/calls.js:12: the core refuses the page's invalid args `count` for command "
                "`pin_batch_engines`: expected a whole number of at least 0, found -1",
                "ui/js/calls.js:14: `reveal_path` needs `path`, which the page may leave out",
                "the core has `support_contact`, which the page never calls",
                "ui/js/listen.js:3: the page listens to `engine-log`, which the core marks for the driver alone",
                "the core sends `trims-ready` to the page, which does not listen to it",
                "ui/js/listen.js:7: the page listens to `no-such-event`, which nothing sends",
            }));
}

}  // namespace
