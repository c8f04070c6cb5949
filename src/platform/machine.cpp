/*
 * Answers questions about the machine by reading Linux text files under /proc and /sys and
 * rewriting them into the sysctl-style forms that callers of MachineReadings expect. LinuxMachine
 * picks the source for each key, reads it whole, and passes the text to a pure translation
 * function, so the translations can run on any sample text. No reading is cached: each call opens
 * its files again. A source that is absent or does not parse becomes an empty optional, while the
 * thermal state and the processor count use the numbers 4 and 0 for unknown.
 */
#include "platform/machine.h"

#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vl {

namespace {

// Reads to the end of the stream instead of asking for a size first, because files in /proc report
// a size of zero. An empty file gives an empty string, not none.
std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::optional<long long> read_integer_file(const std::string& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would reject a good number. Parsing stops at the first non-digit, so "42\n" gives 42.
  errno = 0;
  long long v = std::strtoll(text->c_str(), &end, 10);
  if (end == text->c_str() || errno != 0) return std::nullopt;
  return v;
}

std::vector<std::string> entries_with_prefix(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // The name must be longer than the prefix, so an entry equal to the prefix is left out.
    // Entries come in directory order, which is not sorted; callers must not rely on it.
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) out.push_back(name);
  }
  ::closedir(d);
  return out;
}

bool all_digits(const std::string& s, size_t from) {
  if (from >= s.size()) return false;
  for (size_t i = from; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Physical cores: distinct (package, core) pairs of the online processors.
std::optional<std::string> physical_cores_text() {
  const std::string base = "/sys/devices/system/cpu/";
  std::set<std::pair<long long, long long>> cores;
  for (const auto& name : entries_with_prefix(base, "cpu")) {
    // Index 3 is just past "cpu": "cpu12" passes, while siblings such as "cpufreq" and "cpuidle"
    // are dropped.
    if (!all_digits(name, 3)) continue;
    std::string dir = base + name;
    // Only an explicit 0 excludes a processor. A missing "online" file counts as online, since
    // processors that cannot be switched off may not have one.
    if (auto online = read_integer_file(dir + "/online"); online && *online == 0) continue;
    auto package = read_integer_file(dir + "/topology/physical_package_id");
    auto core = read_integer_file(dir + "/topology/core_id");
    if (!package || !core) continue;
    // Hardware threads of one core share the same pair and collapse in the set: eight processors
    // with two threads per core in one package leave four entries. The package is part of the pair
    // because core ids repeat between packages.
    cores.insert({*package, *core});
  }
  if (cores.empty()) return std::nullopt;
  return std::to_string(cores.size());
}

// A meminfo figure in kB.
std::optional<unsigned long long> meminfo_kb(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Including the colon in the comparison makes the key match whole, so a longer name that
    // starts with the same letters is not taken.
    if (line.compare(0, key.size() + 1, key + ":") != 0) continue;
    std::istringstream fields(line.substr(key.size() + 1));
    unsigned long long v = 0;
    if (fields >> v) return v;
    return std::nullopt;
  }
  return std::nullopt;
}

// One "avg10=" figure of a PSI line ("some" or "full").
std::optional<double> psi_avg10(const std::string& text, const std::string& kind) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, kind.size() + 1, kind + " ") != 0) continue;
    size_t p = line.find("avg10=");
    if (p == std::string::npos) return std::nullopt;
    char* end = nullptr;
    // Skips the six characters of "avg10=". strtod then stops at the space before the next figure,
    // so "avg10=1.25 avg60=0.80" yields 1.25.
    const char* start = line.c_str() + p + 6;
    double v = std::strtod(start, &end);
    if (end == start || !std::isfinite(v)) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// Thermal state from the thermal zones: the zone's temperature against its own trip points
// (passive: fair, hot: serious, critical: critical); zones without trip points use 80/90/100 °C.
int thermal_from_zones() {
  const std::string base = "/sys/class/thermal/";
  bool any = false;
  int worst = 0;
  for (const auto& name : entries_with_prefix(base, "thermal_zone")) {
    std::string dir = base + name;
    auto temp = read_integer_file(dir + "/temp");
    if (!temp) continue;
    any = true;
    int state = 0;
    bool had_trips = false;
    // Trip points are numbered from 0 without gaps, so the first unreadable one ends the search;
    // 32 bounds it.
    for (int i = 0; i < 32; ++i) {
      auto type = read_small_file(dir + "/trip_point_" + std::to_string(i) + "_type");
      auto trip = read_integer_file(dir + "/trip_point_" + std::to_string(i) + "_temp");
      if (!type || !trip) break;
      if (*trip <= 0) continue;
      std::string t = *type;
      while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
      int level = t == "critical" ? 3 : t == "hot" ? 2 : t == "passive" ? 1 : 0;
      // Other trip types, such as "active", do not set had_trips, so a zone with nothing else
      // still gets the fixed limits below.
      if (level == 0) continue;
      had_trips = true;
      // Keeps the highest level reached, whatever order the trips come in. Both values are in
      // thousandths of a degree: 85000 with passive at 80000 and critical at 100000 gives 1.
      if (*temp >= *trip && level > state) state = level;
    }
    if (!had_trips) {
      state = *temp >= 100000 ? 3 : *temp >= 90000 ? 2 : *temp >= 80000 ? 1 : 0;
    }
    worst = std::max(worst, state);
  }
  // With no readable zone the answer is 4, outside the known states 0 to 3, so that a missing
  // sensor is not reported as nominal.
  return any ? worst : 4;
}

// Trims spaces, line ends and NUL bytes (device-tree strings end in one).
std::string trimmed_line(const std::string& text) {
  // The explicit length 5 keeps the NUL in the set; without it the view would end before that
  // character.
  static constexpr std::string_view spaces(" \t\r\n\0", 5);
  size_t first = text.find_first_not_of(spaces);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(spaces) - first + 1);
}

class LinuxMachine : public MachineReadings {
 public:
  std::optional<std::string> sysctl_value(const std::string& key) override {
    if (key == "hw.physicalcpu") return physical_cores_text();
    if (key == "kern.memorystatus_vm_pressure_level") {
      auto text = read_small_file("/proc/pressure/memory");
      // No text gives none here and for the other keys, so a kernel without pressure figures looks
      // the same to the caller as an unknown key.
      return text ? pressure_level_from_psi(*text) : std::nullopt;
    }
    if (key == "vm.swapusage") {
      auto text = read_small_file("/proc/meminfo");
      return text ? swapusage_from_meminfo(*text) : std::nullopt;
    }
    if (key == "hw.memsize") {
      auto text = read_small_file("/proc/meminfo");
      return text ? memsize_from_meminfo(*text) : std::nullopt;
    }
    if (key == "hw.model") {
      // The machine's model as the firmware names it (DMI on PCs, the device tree elsewhere).
      for (const char* path : {"/sys/class/dmi/id/product_name", "/sys/firmware/devicetree/base/model"}) {
        if (auto text = read_small_file(path)) {
          std::string model = trimmed_line(*text);
          if (!model.empty()) return model;
        }
      }
      return std::nullopt;
    }
    if (key == "machdep.cpu.brand_string") {
      auto text = read_small_file("/proc/cpuinfo");
      return text ? cpu_brand_from_cpuinfo(*text) : std::nullopt;
    }
    return std::nullopt;
  }
  std::optional<CpuTicks> cpu_ticks() override {
    auto text = read_small_file("/proc/stat");
    return text ? cpu_ticks_from_proc_stat(*text) : std::nullopt;
  }
  std::optional<double> load_average() override {
    double v[1];
    // getloadavg returns how many samples it stored, or -1 on failure, so v[0] is set only when
    // the result is 1.
    if (::getloadavg(v, 1) != 1) return std::nullopt;
    return v[0];
  }
  int thermal_state() override { return thermal_from_zones(); }
  long online_cpus() override {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? n : 0;
  }
};

}  // namespace

MachineReadings& system_machine() {
  // Built on the first call and shared by all callers; the object has no fields of its own.
  static LinuxMachine machine;
  return machine;
}

std::optional<CpuTicks> cpu_ticks_from_proc_stat(const std::string& text) {
  std::istringstream in(text);
  std::string label;
  // The label must be exactly "cpu", the line that sums all processors; "cpu0" and its like are
  // refused.
  if (!(in >> label) || label != "cpu") return std::nullopt;
  unsigned long long f[8] = {};
  int got = 0;
  while (got < 8 && (in >> f[got])) ++got;
  // The first four figures are required; later ones that are absent stay 0 and add nothing to the
  // sums.
  if (got < 4) return std::nullopt;
  // user nice system idle iowait irq softirq steal
  CpuTicks t;
  // The casts keep the low 32 bits, so the counters wrap. For "cpu 100 5 40 900 10 1 2 3" the
  // result is user 100, nice 5, system 46 and idle 910.
  t.user = static_cast<uint32_t>(f[0]);
  t.nice = static_cast<uint32_t>(f[1]);
  t.system = static_cast<uint32_t>(f[2] + f[5] + f[6] + f[7]);
  t.idle = static_cast<uint32_t>(f[3] + f[4]);
  return t;
}

std::optional<std::string> swapusage_from_meminfo(const std::string& text) {
  auto total = meminfo_kb(text, "SwapTotal");
  auto free = meminfo_kb(text, "SwapFree");
  if (!total || !free) return std::nullopt;
  // Clamped at zero, because an unsigned subtraction would wrap to a huge figure if free exceeded
  // total.
  unsigned long long used = *total > *free ? *total - *free : 0;
  auto mib = [](unsigned long long kb) { return static_cast<double>(kb) / 1024.0; };
  return fmt::format("total = {:.2f}M  used = {:.2f}M  free = {:.2f}M", mib(*total), mib(used), mib(*free));
}

std::optional<std::string> pressure_level_from_psi(const std::string& text) {
  auto some = psi_avg10(text, "some");
  if (!some) return std::nullopt;
  auto full = psi_avg10(text, "full");
  // "full" is tested first because it is the graver state and may hold together with "some". A
  // missing "full" line is tolerated: some 12.5 without it gives "2".
  if (full && *full >= 10.0) return std::string("4");
  if (*some >= 10.0) return std::string("2");
  return std::string("1");
}

std::optional<std::string> memsize_from_meminfo(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemTotal:", 0) != 0) continue;
    std::istringstream fields(line.substr(9));
    unsigned long long kib = 0;
    std::string unit;
    // The unit is checked because the factor 1024 holds only for kB: "16384 kB" becomes
    // "16777216".
    if (!(fields >> kib >> unit) || unit != "kB") return std::nullopt;
    return std::to_string(kib * 1024ull);
  }
  return std::nullopt;
}

std::optional<std::string> cpu_brand_from_cpuinfo(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string brand = trimmed_line(line.substr(colon + 1));
    // A blank name does not end the search; a later processor's entry may still supply one.
    if (!brand.empty()) return brand;
  }
  return std::nullopt;
}

}  // namespace vl
