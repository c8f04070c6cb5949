// The layer check of the application's folders, run on small trees (src/ beside an engine/src/):
// it must pass a tree that keeps the layers and takes of the engine only base/ and its entry,
// and name every offence of one that does not.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/fixtures.h"

namespace {

// One small source tree, with the exit status and the message the check must give for it.
struct Case {
  const char* name;
  std::map<std::string, std::string> files;  // path below src/ -> content
  // 0 for a tree that passes, 1 for one with an offence.
  int status;
  std::string said;                          // a line the check prints
};

// The engine's tree every case runs beside.
const std::map<std::string, std::string> kEngine = {
    {"base/result.h", ""}, {"media/tools.h", ""}, {"run/runner.h", ""}, {"run/pipeline.h", ""}};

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
    // Each case gets its own root, so files of one tree cannot cause or mask an offence in the
    // next.
    std::string root = vltest::fresh_dir("src-include-order");
    // The trees are given as flat paths such as "core/paths.h", so the folders above a file are
    // made before it is written.
    auto put = [](const std::string& path, const std::string& content) {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      vltest::write_file(path, content);
    };
    for (const auto& [path, content] : kEngine) put(root + "/engine/src/" + path, content);
    for (const auto& [path, content] : c.files) put(root + "/src/" + path, content);
    // The script is taken from the source tree and told both roots, which lets it run on these
    // trees instead of the real ones.
    auto r = vltest::run_process("/bin/bash", {vltest::source_dir() + "/scripts/check-src-includes", root + "/src",
                                               root + "/engine/src"});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    // With no message expected, the check must print nothing at all on its standard output.
    if (c.said.empty()) {
      EXPECT_EQ(r.out, "") << c.name;
    } else {
      // The added line break ties the message to the end of its line, so a longer message does not
      // pass. Other lines may stand around it.
      EXPECT_NE(r.out.find(c.said + "\n"), std::string::npos) << c.name << "\n" << r.out;
    }
  }
}

}  // namespace
