// The layer checks of the two trees, run on small trees: the engine's stage order
// (check-engine-includes) and the application's layers over the engine (check-src-includes).
// Each must pass a tree that keeps its rules and name every offence of one that does not.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace {

using Files = std::map<std::string, std::string>;  // path below the tree -> content

// `status` is matched exactly. An empty `said` demands silence instead of a line, so a passing
// case is written as status 0 with "".
struct Case {
  const char* name;
  Files files;
  int status;
  std::string said;  // a line the check prints
};

// Writes a small tree to disk. `root` need not exist yet, and a file with empty content is still
// created, because several cases depend only on a header being present.
void plant(const std::string& root, const Files& files) {
  for (const auto& [path, content] : files) {
    // Creates the missing parents down to the file's folder. A folder that already exists is no
    // error, so two files may share one, as core/paths.cpp and core/paths.h do.
    std::filesystem::create_directories(std::filesystem::path(root + "/" + path).parent_path());
    vltest::write_file(root + "/" + path, content);
  }
}

// Runs the script on the trees and checks its status and the line it must print.
void expect_check(const Case& c, const std::string& script, const std::vector<std::string>& trees) {
  // Bash takes the first argument as the script to run, and the trees follow as its positional
  // parameters in the order given.
  std::vector<std::string> args = {vltest::source_dir() + "/scripts/" + script};
  args.insert(args.end(), trees.begin(), trees.end());
  // Naming bash as the program means the script file does not need its execute bit.
  auto r = vltest::run_process("/bin/bash", args);
  // A wrong status does not stop the function, so the output is still compared and one run shows
  // both mismatches.
  EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
  if (c.said.empty()) {
    EXPECT_EQ(r.out, "") << c.name;
  } else {
    // The added newline pins the end of the message, so extra text after it fails the case. Other
    // lines may be printed around it.
    EXPECT_NE(r.out.find(c.said + "\n"), std::string::npos) << c.name << "\n" << r.out;
  }
}

// The stage order is the folder list in the last two cases' messages: media/ may include base/,
// but base/ may not include media/. The ordered tree also quotes "fmt/format.h" with no fmt/
// folder planted, and that has to pass here, unlike in the application's check.
TEST(EngineIncludeOrder, PassesOrderedTreesAndNamesEachOffence) {
  // Reported line numbers count blank lines: the include in base/json.cpp follows one include and
  // an empty line, hence ":3:".
  Case cases[] = {
      {"ordered",
       {{"base/result.h", ""},
        {"media/tools.cpp", "#include \"media/tools.h\"\n#include \"base/result.h\"\n"},
        {"media/tools.h", "#include \"base/result.h\"\n#include <vector>\n"},
        {"run/runner.cpp", "#include \"render/report.h\"\n#include \"fmt/format.h\"\n"}},
       0, ""},
      {"later folder",
       {{"base/json.cpp", "#include <string>\n\n#include \"media/tools.h\"\n"}, {"media/tools.h", ""}},
       1, "engine/src/base/json.cpp:3: includes \"media/tools.h\" from media/, a later stage than base/"},
      {"later folder, spaced directive",
       {{"setup/options.cpp", "  #  include \"render/report.h\"\n"}, {"render/report.h", ""}},
       1, "engine/src/setup/options.cpp:1: includes \"render/report.h\" from render/, a later stage than setup/"},
      {"engine header without its folder",
       {{"curve/arc.cpp", "#include \"arc.h\"\n"}, {"curve/arc.h", ""}},
       1, "engine/src/curve/arc.cpp:1: includes \"arc.h\" without its folder (\"curve/arc.h\")"},
      {"loose source",
       {{"base/result.h", ""}, {"tools.cpp", ""}},
       1, "engine/src/tools.cpp: not one of the stage folders (base setup media measure curve picking render run)"},
      {"unknown folder",
       {{"misc/x.h", ""}},
       1, "engine/src/misc: not one of the stage folders (base setup media measure curve picking render run)"},
  };
  for (const auto& c : cases) {
    // The expected messages start with engine/src/ although the tree lies in a temporary
    // directory, so the script has to print that prefix rather than the real path.
    std::string src = vltest::fresh_dir("include-order") + "/src";
    plant(src, c.files);
    expect_check(c, "check-engine-includes", {src});
  }
}

// The engine's tree every case of the application's check runs beside.
const Files kEngine = {
    {"base/result.h", ""}, {"media/tools.h", ""}, {"run/runner.h", ""}, {"run/pipeline.h", ""}};

// The engine is open by file, not by folder: run/runner.h passes while run/pipeline.h from the
// same folder is refused. A bare name is an offence only if the including file's own folder holds
// it: "start.h" fails because batch/start.h exists, "build_settings.h" passes because app/ has no
// such file.
TEST(SrcIncludeOrder, PassesLayeredTreesAndNamesEachOffence) {
  Case cases[] = {
      {"layered, with the engine's base and entry",
       {{"platform/window.h", "#include <string>\n"},
        {"core/paths.cpp", "#include \"core/paths.h\"\n#include \"platform/window.h\"\n#include \"base/result.h\"\n"},
        {"core/paths.h", ""},
        {"app/entry.cpp", "#include \"run/runner.h\"\n#include <fmt/format.h>\n#include \"build_settings.h\"\n"}},
       0, ""},
      {"the engine's media stage",
       {{"core/log.cpp", "#include <string>\n\n#include \"media/tools.h\"\n"}},
       1,
       "src/core/log.cpp:3: includes \"media/tools.h\" from the engine's media/; src/ takes only the engine's "
       "base/ and its entry (run/runner.h)"},
      {"an engine stage beside its entry",
       {{"app/entry.cpp", "#include \"run/runner.h\"\n  #  include \"run/pipeline.h\"\n"}},
       1,
       "src/app/entry.cpp:2: includes \"run/pipeline.h\" from the engine's run/; src/ takes only the engine's "
       "base/ and its entry (run/runner.h)"},
      {"a library's header in quotes",
       {{"platform/machine.cpp", "#include \"fmt/format.h\"\n"}},
       1, "src/platform/machine.cpp:1: includes \"fmt/format.h\" from fmt/, which is no folder of src/ or engine/src/"},
      {"a layer above",
       {{"core/events.cpp", "#include \"app/dispatcher.h\"\n"}, {"app/dispatcher.h", ""}},
       1, "src/core/events.cpp:1: includes \"app/dispatcher.h\" from app/, a layer above core/"},
      {"header without its folder",
       {{"batch/start.cpp", "#include \"start.h\"\n"}, {"batch/start.h", ""}},
       1, "src/batch/start.cpp:1: includes \"start.h\" without its folder (\"batch/start.h\")"},
      {"unknown folder",
       {{"misc/x.h", ""}},
       1,
       "src/misc: not one of the layer folders (platform core jobfiles mediatools timeline sessions originals "
       "previews diagnostics panel batch app)"},
  };
  for (const auto& c : cases) {
    std::string root = vltest::fresh_dir("src-include-order");
    // The engine tree is planted for every case, so an include of media/tools.h can be reported as
    // an engine stage and not as an unknown folder like fmt/.
    plant(root + "/engine/src", kEngine);
    plant(root + "/src", c.files);
    // The application's tree goes first and the engine's second; the script tells them apart by
    // position.
    expect_check(c, "check-src-includes", {root + "/src", root + "/engine/src"});
  }
}

}  // namespace
