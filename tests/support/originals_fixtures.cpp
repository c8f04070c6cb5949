/*
 * Lays out camera originals and ProRes proxies in fresh test folders, and builds the JSON that
 * describes such footage. The shoot builders write the originals first, then copy generated clips
 * into the proxy folder. The JSON builders take source paths as plain text and don't look at the
 * files, so a test may name footage that isn't on disk.
 */
#include "support/originals_fixtures.h"

#include <cctype>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "support/fixtures.h"

namespace vltest {

std::string prores_proxy_clip(int variant) {
  // Any variant other than 0 gives the 5 s clip. The length is part of the file name, so the two
  // clips don't collide.
  const std::string seconds = variant == 0 ? "4" : "5";
  return make_clip("originals-prores-proxy-640x360-" + seconds + "s.mov",
                   {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=" + seconds, "-c:v", "prores_ks", "-profile:v",
                    "0", "-vendor", "apl0", "-pix_fmt", "yuv422p10le"});
}

std::string manifest_of(const std::string& job) {
  for (const auto& name : list_dir(job)) {
    // The suffix is ten characters long, and the strict comparison passes over a file named just
    // ".vlmoments". The first match in list_dir's order wins.
    if (name.size() > 10 && name.substr(name.size() - 10) == ".vlmoments") return job + "/" + name;
  }
  return "";
}

void write_red_original(const std::string& path) { place_file(path, "RED1" + std::string(60, '\0')); }

void place_proxy(const std::string& path, int variant) {
  auto slash = path.rfind('/');
  // cp doesn't create folders, so the parent is made first. The path must contain a slash, because
  // the text before the last one is taken as the folder.
  make_dirs(path.substr(0, slash));
  // ASSERT_EQ returns from this helper only: a failed copy is recorded as a failure, and the
  // calling shoot builder carries on.
  ASSERT_EQ(run_process("cp", {prores_proxy_clip(variant), path}).status, 0) << path;
}

RedShoot make_red_shoot(const std::string& label) {
  RedShoot shoot;
  shoot.root = vl::canonical_or_given(fresh_dir(label));
  shoot.raw = shoot.root + "/RAW";
  shoot.proxy = shoot.raw + "/Proxy";
  write_red_original(shoot.raw + "/A001.R3D");
  write_red_original(shoot.raw + "/A002.R3D");
  place_proxy(shoot.proxy + "/A001_proxy.mov");
  place_proxy(shoot.proxy + "/A002_proxy.mov", 1);
  return shoot;
}

MixedShoot make_mixed_shoot(const std::string& label) {
  MixedShoot shoot;
  shoot.root = vl::canonical_or_given(fresh_dir(label));
  shoot.raw = shoot.root + "/raw";
  shoot.proxies = shoot.raw + "/Proxies";
  shoot.r3d = shoot.raw + "/A001_C001.R3D";
  shoot.braw = shoot.raw + "/B001_C002.BRAW";
  shoot.ari = shoot.raw + "/C001_C003.ARI";
  write_red_original(shoot.r3d);
  write_file(shoot.braw, std::string(4096, 'b'));
  write_file(shoot.ari, std::string(4096, 'a'));
  place_proxy(shoot.proxies + "/A001_C001.mov");
  place_proxy(shoot.proxies + "/C001_C003.mov", 1);
  return shoot;
}

nlohmann::json quick_settings(const std::string& output_dir) {
  nlohmann::json settings = {{"outputMode", "xml"}, {"workers", 1}};
  // An empty folder leaves the key out altogether instead of storing an empty string.
  if (!output_dir.empty()) settings["outputDir"] = output_dir;
  return settings;
}

}  // namespace vltest

namespace vltest {

void write_moments_manifest(const std::string& job, const std::string& name, const std::vector<std::string>& sources) {
  nlohmann::json moments = nlohmann::json::array();
  for (const auto& source : sources) {
    moments.push_back({{"source", source}, {"clip", "clip"}, {"inSeconds", 1.0}, {"outSeconds", 2.5},
                       {"srcFps", 25.0}, {"srcDurationSeconds", 4.0}, {"width", 640}, {"height", 360},
                       {"flag", "ok"}, {"score", 0.9}});
  }
  write_file(job + "/" + name + ".vlmoments", nlohmann::json({{"format", "vlmoments"}, {"moments", moments}}).dump(2));
}

nlohmann::json moment_row(const std::string& source, const std::string& relative_dir) {
  auto slash = source.rfind('/');
  auto dot = source.rfind('.');
  // The clip name is the file name without folder and extension. For "/s/raw/A001.R3D" the slash
  // is at 6 and the dot at 11, so four characters from 7 give "A001".
  return {{"file", source}, {"clip", source.substr(slash + 1, dot - slash - 1)}, {"moment", ""}, {"srcFps", 25.0},
          {"width", 640}, {"height", 360}, {"analysisWidth", 640}, {"srcDuration", 4.0}, {"in", 1.0},
          {"out", 2.5}, {"score", 0.9}, {"confident", true}, {"flag", "ok"}, {"relativeDir", relative_dir}};
}

nlohmann::json red_store(const std::vector<std::string>& originals) {
  nlohmann::json store = {{"version", 2}, {"originals", nlohmann::json::object()}};
  for (const auto& path : originals) {
    auto slash = path.rfind('/');
    std::string stem = path.substr(slash + 1, path.rfind('.') - slash - 1);
    // The stem is stored in lower case, "A001" as "a001". The cast to unsigned char is needed
    // because tolower is undefined for negative char values.
    for (auto& ch : stem) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const bool arri = path.size() > 4 && path.substr(path.size() - 4) == ".ari";
    // The path is both the key and a field of the entry, so a path given twice yields one entry.
    store["originals"][path] = {{"path", path}, {"stem", stem}, {"folder", path.substr(0, slash)},
                                {"format", arri ? "ARRIRAW (.ARI)" : "RED REDCODE RAW (.R3D)"}};
  }
  return store;
}

}  // namespace vltest
