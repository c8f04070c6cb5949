// RAW classes, proxy stems and the proxy signal of a file.
#include <gtest/gtest.h>

#include "mediatools/classify.h"
#include "originals/raw_names.h"

namespace {

// Only the start of the label counts: both ARRIRAW containers give ARRI, and the bare words RED
// and Canon are enough without a format name after them.
TEST(CameraRawClass, ClassesTheLabelByItsStart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Sony X-OCN (.MXF)", "Sony X-OCN"},
      {"ARRIRAW (.ARI)", "ARRI"},
      {"ARRIRAW (.MXF)", "ARRI"},
      {"RED REDCODE RAW (.R3D)", "RED"},
      {"RED", "RED"},
      {"Blackmagic RAW (.BRAW)", "BRAW"},
      {"Blackmagi", "unreadable"},  // shorter than "Blackmagic"
      {"Canon Cinema RAW Light (.CRM)", "Canon RAW"},
      {"Canon", "Canon RAW"},
      {"ARR", "unreadable"},  // three bytes, not RED
      {"Re", "unreadable"},
      {"", "unreadable"},
      {"video", "unreadable"},
  };
  for (const auto& [label, expected] : cases) EXPECT_EQ(vl::camera_raw_class(label), expected) << label;
}

// Suffixes come off repeatedly: A001_Proxy-proxy is lower-cased, loses -proxy, then _proxy, and
// ends as a001. The result is lower case even where nothing was removed, so stems can be compared
// directly.
TEST(StripProxySuffix, RemovesBuiltInAndUserSuffixesButNeverTheWholeStem) {
  struct Case {
    std::string path, suffix, expected;
  };
  const std::vector<Case> cases = {
      {"/p/A001_proxy.mov", "", "a001"},
      {"/p/A001_Proxy-proxy.mov", "", "a001"},
      {"/p/_proxy.mov", "", "_proxy"},  // would become empty
      {"/p/A001.proxy.mov", "", "a001"},
      {"/p/A001_prx.mp4", "", "a001"},
      {"/p/A001_LO.mov", "_lo", "a001"},
      {"/p/A001_LO.mov", "  _LO\t", "a001"},    // trimmed, compared lower-cased
      {"/p/A001_LO.mov", "   ", "a001_lo"},     // only spaces: no suffix
      {"/p/A001_LO_proxy.mov", "_lo", "a001"},  // built-in first, then the user's
      {"/p/Clip_Proxy.mov", "", "clip"},
      {"/p/ÉCLAIR_PROXY.MOV", "", "éclair"},  // full Unicode lower case
      {"/p/.hidden", "", ".hidden"},          // only a leading dot: no extension
      {"/", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::strip_proxy_suffix(c.path, c.suffix), c.expected) << c.path << " / " << c.suffix;
}

// Builds the probe facts that the proxy rules read. The origins stay empty, so a row reaches
// xmp-origin only when the test fills them in itself.
vl::MediaClassification facts(std::string codec, std::string profile, std::string tag, uint32_t w, uint32_t h,
                              double seconds) {
  vl::MediaClassification f;
  f.codec_name = std::move(codec);
  f.profile = std::move(profile);
  f.codec_tag_string = std::move(tag);
  f.width = w;
  f.height = h;
  f.duration_seconds = seconds;
  return f;
}

TEST(ProxySignal, FirstRuleThatApplies) {
  // A codec that no signature row accepts, so the recorded origin is the one thing that can give
  // this file a signal.
  vl::MediaClassification named = facts("dnxhd", "", "", 640, 480, 10);
  named.signals.origins = {"a001.r3d"};
  // The facts stay fixed at 100 seconds and only the size varies: 1000000000 bytes make 10 MB/s
  // and pass, 1300000000 make 13 MB/s and fail. The limit lies somewhere between.
  const auto prores = facts("prores", "Proxy", "apco", 1920, 1080, 100);
  struct Case {
    std::string label, path;
    vl::MediaClassification facts;
    uint64_t size;
    std::optional<std::string> expected;
  };
  // The H.264 limit is inclusive and must be compared without rounding: 20000001 bytes over 10
  // seconds is 2000000.1 per second, which whole-number division would cut to 2000000 and accept.
  // The 1088 row has a tiny rate, so its height alone rules it out. Without a duration there is no
  // rate to judge, and the answer is no signal.
  const std::vector<Case> cases = {
      {"PROXIES folder, any codec", "/s/PROXIES/A001.mov", facts("dnxhd", "", "", 1, 1, 1), 1, "folder"},
      {"built-in suffix", "/s/A001_proxy.mov", facts("dnxhd", "", "", 1, 1, 1), 1, "suffix"},
      {"metadata names an original", "/s/A001.mov", named, 1, "xmp-origin"},
      {"ProRes Proxy at 10 MB/s", "/s/A.mov", prores, 1000000000, "signature-probable"},
      {"ProRes Proxy at 13 MB/s", "/s/A.mov", prores, 1300000000, std::nullopt},
      {"ProRes by tag alone", "/s/A.mov", facts("prores", "HQ", "apco", 1920, 1080, 100), 1000, "signature-probable"},
      {"ProRes HQ", "/s/A.mov", facts("prores", "HQ", "apch", 1920, 1080, 100), 1000, std::nullopt},
      {"H.264 at exactly 2 MB/s", "/s/A.mp4", facts("h264", "High", "avc1", 1920, 1080, 10), 20000000, "signature-probable"},
      {"H.264 just above 2 MB/s", "/s/A.mp4", facts("h264", "High", "avc1", 1920, 1080, 10), 20000001, std::nullopt},
      {"H.264 at 1920 x 1088", "/s/A.mp4", facts("h264", "High", "avc1", 1920, 1088, 10), 1000, std::nullopt},
      {"no duration", "/s/A.mp4", facts("h264", "High", "avc1", 1920, 1080, 0), 1000, std::nullopt},
      {"other codec", "/s/A.mov", facts("hevc", "Main", "hvc1", 1920, 1080, 10), 1000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::proxy_signal(c.path, c.facts, c.size), c.expected) << c.label;
}

}  // namespace
