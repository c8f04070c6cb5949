#include "support/xml_checks.h"

#include <gtest/gtest.h>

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

std::string dtd_path() {
  std::string path = source_dir() + "/../shared/peers/FCPXMLv1_8.dtd";
  if (!file_exists(path)) ADD_FAILURE() << "The FCPXML 1.8 DTD is missing at " << path;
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
  auto check = run_process("xmllint", {"--noout", "--dtdvalid", dtd_path(), path});
  EXPECT_EQ(check.status, 0) << what << ": " << check.err << "\n" << text;
}

}  // namespace vltest
