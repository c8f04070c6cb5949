// Result files of the analysis filter (block layout and text form), frame evaluation, the
// .vlm cache form and the temporary-name helpers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "measure/measure.h"
#include "base/files.h"
#include "base/privtmp.h"
#include "support/fixtures.h"

namespace vl {
namespace {

struct Field {
  int16_t mx, my, px, py;
};
struct Block {
  int32_t frame;
  std::vector<Field> fields;
};

void put32(std::string& s, int32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
}
void put16(std::string& s, int16_t v) {
  s += static_cast<char>(static_cast<uint16_t>(v) & 0xFF);
  s += static_cast<char>(static_cast<uint16_t>(v) >> 8);
}

// The block layout: 3-byte signature, 21 unread bytes, then blocks of frame number, count
// and 26-byte entries (four 16-bit values and 18 unread bytes).
std::string binary_file(const std::vector<Block>& blocks) {
  std::string s = analysis_binary_signature();
  s.append(21, '\x7f');
  for (const auto& b : blocks) {
    put32(s, b.frame);
    put32(s, static_cast<int32_t>(b.fields.size()));
    for (const auto& f : b.fields) {
      put16(s, f.mx);
      put16(s, f.my);
      put16(s, f.px);
      put16(s, f.py);
      s.append(18, '\x55');
    }
  }
  return s;
}

// The filter's text form of the same blocks.
std::string text_file(const std::vector<Block>& blocks) {
  std::string s = "VID.STAB 1\n#      accuracy = 15\n#     shakiness = 5\n";
  for (const auto& b : blocks) {
    s += "Frame " + std::to_string(b.frame) + " (List " + std::to_string(b.fields.size()) + " [";
    for (size_t i = 0; i < b.fields.size(); ++i) {
      const auto& f = b.fields[i];
      if (i) s += ",";
      s += "(LM " + std::to_string(f.mx) + " " + std::to_string(f.my) + " " +
           std::to_string(f.px) + " " + std::to_string(f.py) + " 32 0.301 0.000000)";
    }
    s += "])\n";
  }
  return s;
}

// A grid of fields over a 480x270 frame, all moved by (mx, my).
std::vector<Field> uniform(int16_t mx, int16_t my) {
  std::vector<Field> out;
  for (int16_t y = 30; y < 270; y += 60)
    for (int16_t x = 30; x < 480; x += 60) out.push_back({mx, my, x, y});
  return out;
}

// Fields moving away from the centre by `k` times their offset (a zoom).
std::vector<Field> zooming(double k) {
  std::vector<Field> out;
  for (int16_t y = 15; y < 270; y += 30)
    for (int16_t x = 15; x < 480; x += 30)
      out.push_back({static_cast<int16_t>(std::lround((x - 240) * k)),
                     static_cast<int16_t>(std::lround((y - 135) * k)), x, y});
  return out;
}

bool same(const std::vector<AnalysisFrame>& a, const std::vector<AnalysisFrame>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(AnalysisFrame)) != 0) return false;
  return true;
}

TEST(MeasureResult, BothFormsGiveTheSameFrames) {
  std::vector<Block> blocks = {{1, {}}, {2, uniform(3, -1)}, {3, zooming(0.05)},
                               {5, uniform(-2, 4)}};
  auto bin = parse_analysis_bytes(binary_file(blocks), 480, 270);
  auto txt = parse_analysis_bytes(text_file(blocks), 480, 270);
  ASSERT_TRUE(bin.ok()) << bin.error();
  ASSERT_TRUE(txt.ok()) << txt.error();
  EXPECT_TRUE(same(bin.value(), txt.value()));
  ASSERT_EQ(bin.value().size(), 6u);
  const auto& f = bin.value();
  // Frame 1 had no fields: frame 0 and 1 copy frame 2 (first slot from the second, gaps
  // repeat the frame before); frame 4 repeats frame 3.
  EXPECT_EQ(f[0].state, 0u);  // slot 1 is missing too, so slot 0 is zero-filled
  EXPECT_EQ(f[1].state, 0u);
  EXPECT_EQ(f[2].motionX, 3);
  EXPECT_EQ(f[2].motionY, -1);
  EXPECT_EQ(f[4].zoom, f[3].zoom);
  EXPECT_EQ(f[5].motionX, -2);
}

TEST(MeasureResult, GapFilling) {
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    std::vector<double> motion_x;  // expected motionX per slot
    std::vector<uint64_t> state;
  };
  std::vector<Case> cases = {
      {"skipped frame repeats the one before", {{0, uniform(1, 0)}, {1, uniform(2, 0)}, {2, uniform(3, 0)},
        {3, uniform(4, 0)}, {4, uniform(5, 0)}, {6, uniform(7, 0)}},
       {1, 2, 3, 4, 5, 5, 7}, {1, 1, 1, 1, 1, 1, 1}},
      {"first block frame 1 fills frame 0", {{1, uniform(2, 0)}, {2, uniform(3, 0)}}, {2, 2, 3}, {1, 1, 1}},
      {"first block frame 2 leaves two zero frames", {{2, uniform(3, 0)}}, {0, 0, 3}, {0, 0, 1}},
      {"later block overwrites", {{0, uniform(1, 0)}, {1, uniform(2, 0)}, {1, uniform(9, 0)}}, {1, 9}, {1, 1}},
  };
  for (const auto& c : cases) {
    auto r = parse_analysis_bytes(binary_file(c.blocks), 480, 270);
    ASSERT_TRUE(r.ok()) << c.name;
    ASSERT_EQ(r.value().size(), c.motion_x.size()) << c.name;
    for (size_t i = 0; i < c.motion_x.size(); ++i) {
      EXPECT_EQ(r.value()[i].motionX, c.motion_x[i]) << c.name << " slot " << i;
      EXPECT_EQ(r.value()[i].state, c.state[i]) << c.name << " slot " << i;
    }
  }
}

TEST(MeasureResult, ErrorsAndDamage) {
  EXPECT_EQ(parse_analysis_bytes("TR", 480, 270).error(), "analysis file not readable");
  EXPECT_EQ(parse_analysis_bytes("XYZ" + std::string(40, '\0'), 480, 270).error(),
            "analysis file not readable");
  EXPECT_EQ(parse_analysis_bytes(analysis_binary_signature() + std::string(20, '\0'), 480, 270).error(),
            "analysis gave no result");
  EXPECT_EQ(parse_analysis_bytes(binary_file({}) + std::string(8, '\0').substr(0, 7), 480, 270).error(),
            "analysis gave no result");
  // A truncated field list ends the parse; the frames before it stay.
  std::string file = binary_file({{0, uniform(1, 0)}, {1, uniform(2, 0)}});
  std::string cut = file.substr(0, file.size() - 5);
  auto r = parse_analysis_bytes(cut, 480, 270);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().size(), 1u);
  // Negative counts and frame numbers end the parse too.
  std::string neg = binary_file({{0, uniform(1, 0)}});
  put32(neg, -4);
  put32(neg, 0);
  EXPECT_EQ(parse_analysis_bytes(neg, 480, 270).value().size(), 1u);
  // A damaged text line ends the parse like a damaged block.
  std::string text = text_file({{0, uniform(1, 0)}, {1, uniform(2, 0)}});
  text.insert(text.find("Frame 1"), "Frame 7 (List 3 [(LM 1 2\n");
  EXPECT_EQ(parse_analysis_bytes(text, 480, 270).value().size(), 1u);
}

TEST(MeasureResult, HugeFrameNumberIsCappedNotAllocated) {
  // Without a cap a frame number near 2^31 would make the list grow to ~190 GB.
  std::string file = binary_file({{0, uniform(1, 0)}, {1, uniform(2, 0)}, {2147483000, uniform(5, 5)}});
  auto r = parse_analysis_bytes(file, 480, 270, 1000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().size(), 2u);
  // The default cap holds as well (no caller-given limit).
  auto d = parse_analysis_bytes(text_file({{0, uniform(1, 0)}, {2147483000, uniform(5, 5)}}), 480, 270);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value().size(), 1u);
  // A frame number just below the cap is taken.
  auto ok = parse_analysis_bytes(binary_file({{0, uniform(1, 0)}, {999, uniform(2, 0)}}), 480, 270, 1000);
  EXPECT_EQ(ok.value().size(), 1000u);
}

TEST(MeasureFrame, Evaluation) {
  // Uniform motion: no deviation, spread, zoom or rotation.
  AnalysisFrame u = evaluate_frame({{3, 2, 60, 60}, {3, 2, 420, 60}, {3, 2, 60, 210}, {3, 2, 420, 210},
                                    {3, 2, 240, 135}}, 480, 270);
  EXPECT_EQ(u.motionX, 3);
  EXPECT_EQ(u.motionY, 2);
  EXPECT_EQ(u.fieldDeviation, 0);
  EXPECT_EQ(u.regionSpread, 0);
  EXPECT_EQ(u.zoom, 0);
  EXPECT_EQ(u.rotation, 0);
  EXPECT_EQ(u.fields, 5);
  EXPECT_EQ(u.state, 1u);
  EXPECT_DOUBLE_EQ(u.gridCoverage, 5.0 / 12);

  // Fields only near the centre: no zoom, rotation, edge or side values.
  AnalysisFrame c = evaluate_frame({{1, 0, 240, 135}, {2, 0, 250, 140}, {4, 1, 230, 130}}, 480, 270);
  EXPECT_EQ(c.zoom, 0);
  EXPECT_EQ(c.rotation, 0);
  EXPECT_EQ(c.edgeRadial, 0);
  EXPECT_EQ(c.sideAgreement, 0);
  EXPECT_EQ(c.motionX, 2);

  // A pure zoom about the centre.
  std::vector<MotionField> z;
  for (const auto& f : zooming(0.05)) z.push_back({double(f.mx), double(f.my), double(f.px), double(f.py)});
  AnalysisFrame zf = evaluate_frame(z, 480, 270);
  EXPECT_GT(zf.zoom, 0);
  EXPECT_NEAR(zf.rotation, 0, 1e-9);
  EXPECT_EQ(zf.sideAgreement, 1);
  EXPECT_GT(zf.edgeRadial, 0);
}

TEST(MeasureVlm, ByteLayoutAndRoundTrip) {
  std::vector<AnalysisFrame> frames(2);
  frames[0].state = 1;
  frames[0].motionX = 1.5;
  frames[0].motionY = -2;
  frames[0].zoom = 0.25;
  frames[0].rotation = -0.125;
  frames[0].fields = 40;
  frames[0].gridCoverage = 0.75;
  frames[0].fieldDeviation = 0.5;
  frames[0].regionSpread = 1;
  frames[0].edgeRadial = 2;
  frames[0].sideAgreement = 0.5;
  frames[1].state = 0;
  frames[1].motionX = 7;
  frames[1].fields = 99;  // a zero-filled frame writes its six values as zeros
  std::string bytes = encode_vlm(frames);
  ASSERT_EQ(bytes.size(), 12u + 2 + 8 * 10 * 2);
  EXPECT_EQ(bytes.substr(0, 4), "VLM1");
  EXPECT_EQ(bytes.substr(4, 4), std::string("\x0a\0\0\0", 4));
  EXPECT_EQ(bytes.substr(8, 4), std::string("\x02\0\0\0", 4));
  EXPECT_EQ(bytes.substr(12, 2), std::string("\x01\x00", 2));
  double d;
  std::memcpy(&d, bytes.data() + 14, 8);  // first value: motionX of frame 0
  EXPECT_EQ(d, 1.5);
  std::memcpy(&d, bytes.data() + 14 + 8 * 4, 8);  // fifth: fields
  EXPECT_EQ(d, 40);
  std::memcpy(&d, bytes.data() + 14 + 80 + 8 * 4, 8);  // frame 1's fields written as 0
  EXPECT_EQ(d, 0);
  auto back = decode_vlm(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].sideAgreement, 0.5);
  EXPECT_EQ((*back)[1].state, 0u);
  EXPECT_EQ((*back)[1].motionX, 7);

  // All frames zero-filled: four values per frame and no state bytes.
  std::vector<AnalysisFrame> zero(3);
  std::string z = encode_vlm(zero);
  EXPECT_EQ(z.size(), 12u + 8 * 4 * 3);
  EXPECT_EQ(z[4], 4);
  auto zb = decode_vlm(z);
  ASSERT_TRUE(zb);
  for (const auto& f : *zb) EXPECT_EQ(f.state, 0u);

  // Damaged files are refused.
  EXPECT_FALSE(decode_vlm(bytes.substr(0, bytes.size() - 1)));
  EXPECT_FALSE(decode_vlm(bytes + "x"));
  EXPECT_FALSE(decode_vlm("VLM2" + bytes.substr(4)));
  std::string v7 = bytes;
  v7[4] = 7;
  EXPECT_FALSE(decode_vlm(v7));
  EXPECT_FALSE(decode_vlm("VLM1"));
}

TEST(MeasureNames, TempDirAndQuoting) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  struct Case {
    const char* value;  // nullptr: unset
    const char* expect;
  };
  for (Case c : std::vector<Case>{{nullptr, "/tmp"}, {"", "/tmp"}, {"/var/t///", "/var/t"},
                                  {"///", "/"}, {"/x\xff", "/tmp"}}) {
    if (c.value) setenv("TMPDIR", c.value, 1);
    else unsetenv("TMPDIR");
    EXPECT_EQ(temp_dir(), c.expect) << (c.value ? c.value : "(unset)");
  }
  if (old) setenv("TMPDIR", saved.c_str(), 1);
  else unsetenv("TMPDIR");
  EXPECT_EQ(escape_filter_quote("a'b''c"), "a'\\''b'\\'''\\''c");
  EXPECT_EQ(escape_filter_quote("plain"), "plain");
}

TEST(MeasureNames, ResultTempIsPrivateAndExclusive) {
  auto a = make_result_temp(4242);
  auto b = make_result_temp(4242);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value(), b.value());
  EXPECT_EQ(a.value().rfind(private_temp_dir() + "/", 0), 0u);
  std::string name = a.value().substr(private_temp_dir().size() + 1);
  EXPECT_EQ(name.substr(0, 7), analysis_temp_prefix());
  EXPECT_EQ(name.substr(7, 5), "4242_");
  EXPECT_EQ(name.size(), 7 + 5 + 8 + 4u);
  EXPECT_EQ(name.substr(name.size() - 4), analysis_result_extension());
  unlink(a.value().c_str());
  unlink(b.value().c_str());
}

TEST(MeasureResult, CopyNeverFollowsAPlantedLink) {
  std::string dir = vltest::fresh_dir("measure-copy");
  std::string src = dir + "/src", victim = dir + "/victim", dest = dir + "/dest";
  vltest::write_file(src, "new");
  vltest::write_file(victim, "keep");
  ASSERT_EQ(symlink(victim.c_str(), dest.c_str()), 0);
  ASSERT_TRUE(copy_result_file(src, dest).ok());
  EXPECT_EQ(vltest::read_file(victim), "keep");
  EXPECT_EQ(vltest::read_file(dest), "new");
}

TEST(MeasureResult, CopyAndReadKeepEveryByte) {
  std::string dir = vltest::fresh_dir("measure-copy-bytes");
  // Empty, one byte, and a result of a few megabytes with no two neighbouring blocks alike.
  std::string big;
  for (uint32_t i = 0; big.size() < (3u << 20) + 17; ++i) big += "Frame " + std::to_string(i * 2654435761u) + "\n";
  for (const std::string& content : {std::string(), std::string("x"), big}) {
    std::string src = dir + "/src", dest = dir + "/dest";
    vltest::write_file(src, content);
    ::unlink(dest.c_str());
    ASSERT_TRUE(copy_result_file(src, dest).ok());
    EXPECT_TRUE(vltest::read_file(dest) == content) << content.size();
    // Read from an offset, then the whole file once it has grown.
    int fd = ::open(src.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, content.size() / 2, SEEK_SET), static_cast<off_t>(content.size() / 2));
    std::string rest = read_to_end(fd);
    EXPECT_TRUE(rest == content.substr(content.size() / 2)) << content.size();
    ASSERT_EQ(::pwrite(fd, "tail", 4, content.size()), 4);
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    EXPECT_TRUE(read_to_end(fd) == content + "tail") << content.size();
    ::close(fd);
  }
}

}  // namespace
}  // namespace vl
