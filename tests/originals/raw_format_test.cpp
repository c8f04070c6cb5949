// Camera RAW labels from a file's leading bytes and its extension.
#include <gtest/gtest.h>

#include "mediatools/raw_format.h"
#include "support/fixtures.h"

namespace {

// One row of the table below: a file name, its content and the label it must get, where nullopt
// means no label at all.
struct RawCase {
  std::string name;
  std::string bytes;  // written when not "-" (a missing file otherwise)
  std::optional<std::string> label;
};

TEST(RawFormatLabel, DecidesByLeadingBytesThenExtension) {
  std::string dir = vltest::fresh_dir("raw");
  // Exactly 1 MiB of filler, so in the late.mxf row the marker starts at offset 1048576 and must
  // go unnoticed.
  std::string mib(1048576, 'x');
  // Twelve filler letters put RED1 in bytes 12 to 15, the last that count; a thirteenth pushes its
  // digit out. The explicit length 8 keeps the leading NULs, which would otherwise end the string
  // at once.
  const std::vector<RawCase> cases = {
      {"clip.mov", std::string("\0\0\0\0RED2", 8) + "rest", "RED REDCODE RAW (.R3D)"},
      {"clip.mp4", "abcdefghijklRED1", "RED REDCODE RAW (.R3D)"},
      {"late.mov", "abcdefghijklmRED1", std::nullopt},  // past the first 16 bytes
      {"A001.R3D", "-", "RED REDCODE RAW (.R3D)"},      // unreadable: still the extension
      {"A001.Braw", "x", "Blackmagic RAW (.BRAW)"},
      {"A001.crm", "x", "Canon Cinema RAW Light (.CRM)"},
      {"A001.ARI", "x", "ARRIRAW (.ARI)"},
      {"missing.MXF", "-", std::nullopt},
      {"arri.mxf", "header arriraw and x-ocn", "ARRIRAW (.MXF)"},
      {"sony.MXF", "....XOCN....", "Sony X-OCN (.MXF)"},
      {"sony2.mxf", "Sony x-ocn st", "Sony X-OCN (.MXF)"},
      {"plain.mxf", "op1a essence", std::nullopt},
      {"late.mxf", mib + "ARRIRAW", std::nullopt},
      {"bad.mxf", std::string("\xff\xfe", 2) + "ARRIRAW", "ARRIRAW (.MXF)"},
      {".braw", "x", std::nullopt},  // only a leading dot: no extension
      {"clip.", "x", std::nullopt},
      {"clip.mov", "ordinary", std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // A folder for each row, because clip.mov appears twice with different content and different
    // labels.
    std::string folder = dir + "/" + std::to_string(i);
    ASSERT_EQ(vltest::run_process("mkdir", {"-p", folder}).status, 0);
    std::string path = folder + "/" + c.name;
    if (c.bytes != "-") vltest::write_file(path, c.bytes);
    EXPECT_EQ(vl::raw_format_label(path), c.label) << c.name;
  }
}

}  // namespace
