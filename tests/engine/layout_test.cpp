// The stage-order check of the engine's folders, run on small trees: it must pass a tree that
// keeps the order and name every offence of one that does not.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/fixtures.h"

namespace {

struct Case {
  const char* name;
  std::map<std::string, std::string> files;  // path below engine/src -> content
  int status;
  std::string said;                          // a line the check prints
};

TEST(EngineIncludeOrder, PassesOrderedTreesAndNamesEachOffence) {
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
    std::string src = vltest::fresh_dir("include-order") + "/src";
    for (const auto& [path, content] : c.files) {
      std::filesystem::create_directories(std::filesystem::path(src + "/" + path).parent_path());
      vltest::write_file(src + "/" + path, content);
    }
    auto r = vltest::run_process("/bin/bash",
                                 {vltest::source_dir() + "/scripts/check-engine-includes", src});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    if (c.said.empty()) {
      EXPECT_EQ(r.out, "") << c.name;
    } else {
      EXPECT_NE(r.out.find(c.said + "\n"), std::string::npos) << c.name << "\n" << r.out;
    }
  }
}

}  // namespace
