#pragma once
// Camera originals and their proxies laid out on disk for the originals tests: small files that
// read as RED RAW, and real ProRes Proxy clips generated once per build tree.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vltest {

// A 640x360 ProRes Proxy clip with structure the analysis finds moments in: 4 s, or 5 s for
// variant 1 (a file of other content).
std::string prores_proxy_clip(int variant = 0);

// Writes a small file that starts "RED1" (a RED original by its leading bytes).
void write_red_original(const std::string& path);
// Copies the ProRes Proxy clip of the variant to `path`, creating its folder.
void place_proxy(const std::string& path, int variant = 0);
// Creates the folder and its missing parents.
void make_dirs(const std::string& path);

// root/RAW/A001.R3D, root/RAW/A002.R3D, root/RAW/Proxy/A001_proxy.mov, root/RAW/Proxy/A002_proxy.mov
// under a fresh canonical root.
struct RedShoot {
  std::string root;
  std::string raw;    // root/RAW
  std::string proxy;  // root/RAW/Proxy
};
RedShoot make_red_shoot(const std::string& label);

// Three cameras' originals in one folder and two of their proxies: root/raw/A001_C001.R3D,
// root/raw/B001_C002.BRAW, root/raw/C001_C003.ARI (small stand-in files), and
// root/raw/Proxies/A001_C001.mov, root/raw/Proxies/C001_C003.mov (ProRes Proxy clips of other
// content), under a fresh canonical root. The BRAW has no proxy.
struct MixedShoot {
  std::string root;
  std::string raw;      // root/raw
  std::string proxies;  // root/raw/Proxies
  std::string r3d, braw, ari;
};
MixedShoot make_mixed_shoot(const std::string& label);

// The settings of a quick timeline-only batch into `output_dir` (none: the default folder).
nlohmann::json quick_settings(const std::string& output_dir = "");

}  // namespace vltest

namespace vltest {

// A moments manifest (job/<name>.vlmoments) listing one 1.5 s moment per source.
void write_moments_manifest(const std::string& job, const std::string& name, const std::vector<std::string>& sources);
// A session moment row of a 4 s 640x360 clip.
nlohmann::json moment_row(const std::string& source, const std::string& relative_dir);
// The store object of a job whose originals are the given RED files.
nlohmann::json red_store(const std::vector<std::string>& originals);

}  // namespace vltest
