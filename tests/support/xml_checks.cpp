#include "support/xml_checks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "support/fixtures.h"

namespace vltest {

namespace {

const char* kInvariants[] = {
    "count(//clipitem[number(out) <= number(in)])",
    "count(//clipitem/file[not(*)][not(@id = //file[*]/@id)])",
    "count(//clipitem/masterclipid[not(. = //clip/@id)])",
    "count(//link/linkclipref[not(. = //clipitem/@id)])",
    "count(//clipitem[contains(@id,'sequence-clip-') or contains(@id,'sequence-audio-')]"
    "[number(end) - number(start) != number(duration)])",
};

// The FCPXML 1.8 DTD is not part of the repository: VL_FCPXML_DTD names it (CI sets it). Without
// it the documents are still checked for well-formedness, and the test says once that the DTD
// check was skipped. A DTD named but missing fails.
std::optional<std::string> dtd_path() {
  const char* given = std::getenv("VL_FCPXML_DTD");
  if (given == nullptr || *given == '\0') {
    static bool told = false;
    if (!told) {
      std::fprintf(stderr, "FCPXML DTD validation skipped: VL_FCPXML_DTD names no DTD.\n");
      told = true;
    }
    return std::nullopt;
  }
  std::string path = given;
  if (!file_exists(path)) ADD_FAILURE() << "The FCPXML 1.8 DTD is missing at " << path << " (VL_FCPXML_DTD).";
  return path;
}

}  // namespace

void expect_sound_xmeml(const std::string& text, const std::string& what) {
  std::string path = fresh_dir("tl-xmeml-check") + "/doc.xml";
  write_file(path, text);
  auto wellformed = run_process("xmllint", {"--noout", path});
  EXPECT_EQ(wellformed.status, 0) << what << ": " << wellformed.err;
  for (const char* xpath : kInvariants) {
    auto count = run_process("xmllint", {"--xpath", xpath, path});
    std::string counted = count.out;
    while (!counted.empty() && counted.back() == '\n') counted.pop_back();
    EXPECT_EQ(counted, "0") << what << ": " << xpath << " " << count.err;
  }
}

void expect_valid_fcpxml(const std::string& text, const std::string& what) {
  std::string path = fresh_dir("tl-fcpxml-check") + "/doc.fcpxml";
  write_file(path, text);
  auto dtd = dtd_path();
  std::vector<std::string> args{"--noout"};
  if (dtd) {
    args.push_back("--dtdvalid");
    args.push_back(*dtd);
  }
  args.push_back(path);
  auto check = run_process("xmllint", args);
  EXPECT_EQ(check.status, 0) << what << ": " << check.err << "\n" << text;
}

}  // namespace vltest
