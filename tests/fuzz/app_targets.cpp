/*
 * Runs arbitrary bytes through the XML readers and traps when a result breaks a rule, so a broken
 * rule ends the process just like a crash. app_targets gives each entry point the name by which it
 * is selected and its seed folder is found. mutate_seeds derives further inputs from those seeds,
 * which lets an ordinary test run exercise the readers without libFuzzer.
 */
#include "fuzz/app_targets.h"
#include "fuzz/portability_targets.h"

#include <map>
#include <random>
#include <string>

#include "core/xmp.h"
#include "timeline/xmeml_reader.h"
#include "core/xml_pull.h"

namespace vlfuzz {

namespace {

// Only a view: the input must outlive everything that reads from it.
std::string_view bytes(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// Every event moves forward and stays inside the input; a declared entity is never expanded, so
// decoded text is never longer than what it decodes.
void xml_pull(const uint8_t* d, size_t n) {
  std::string_view text = bytes(d, n);
  // Both settings of the end tag check must keep the same progress rules.
  for (bool checked : {false, true}) {
    vl::xml::PullOptions options;
    options.check_end_tags = checked;
    vl::xml::PullReader reader(text, options);
    size_t last = 0;
    for (size_t events = 0;; ++events) {
      vl::xml::Event e = reader.next();
      if (reader.position() > text.size()) __builtin_trap();
      if (e.kind == vl::xml::EventKind::End || e.kind == vl::xml::EventKind::Malformed) break;
      // Each event has to consume at least one byte, so n bytes can't give more than n events; a
      // reader that stands still traps here instead of looping forever.
      if (reader.position() <= last || events > n) __builtin_trap();
      last = reader.position();
      if (auto decoded = vl::xml::decode_entities(e.text); decoded && decoded->size() > e.text.size()) __builtin_trap();
      for (const auto& a : e.attributes)
        if (auto v = vl::xml::decode_entities(a.raw_value); v && v->size() > a.raw_value.size()) __builtin_trap();
    }
  }
}

// Media files come from a table: every existing regular path probes as a 25 fps file of 100
// frames; nothing runs.
void parse_xmeml(const uint8_t* d, size_t n) {
  std::map<std::string, int> runs;
  vl::ClipProber table = [&](const std::string& path, bool) -> vl::Result<std::optional<vl::ClipProbe>> {
    // The reader may probe one path at most twice, however often the document names it.
    if (++runs[path] > 2) __builtin_trap();
    return std::optional<vl::ClipProbe>(vl::ClipProbe{25, 100, 0, 0});
  };
  auto result = vl::parse_xmeml(bytes(d, n), "/fuzz/cut.xml", table);
  // A skip reason without any clip or skipped item would be a miscount.
  if (result.ok() && result->clips.size() + result->skipped == 0 && !result->skip_reasons.empty()) __builtin_trap();
}

void parse_xmp_sidecar(const uint8_t* d, size_t n) {
  vl::OriginSignals signals;
  vl::parse_xmp_sidecar(bytes(d, n), signals);
  // Compares each pair, since an origin may be listed only once.
  for (size_t i = 0; i < signals.origins.size(); ++i)
    for (size_t k = i + 1; k < signals.origins.size(); ++k)
      if (signals.origins[i] == signals.origins[k]) __builtin_trap();
}

}  // namespace

const std::vector<Target>& app_targets() {
  static const std::vector<Target> all = {
      {"xml_pull", xml_pull},
      {"parse_xmeml", parse_xmeml},
      {"parse_xmp_sidecar", parse_xmp_sidecar},
      {"check_xml_well_formed", check_xml_well_formed},
      {"rewrite_xml_assets", rewrite_xml_assets},
  };
  return all;
}

// The same seeds, order, seed number and rounds give the same inputs, so a failing run can be
// repeated. Adding or reordering generator calls changes every later input.
std::vector<std::string> mutate_seeds(const std::vector<std::string>& seeds, unsigned seed, int rounds) {
  static const std::string kPieces[] = {"<", ">", "/", "=", "\"", "'", "&", ";", "&amp;", "&#x41;", "&e;", "<![CDATA[",
                                        "]]>", "<!--", "-->", "<?", "?>", "<!DOCTYPE x [", "]>", "<a>", "</a>", "\xff", "\0"};
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (const std::string& original : seeds) {
    for (int round = 0; round < rounds; ++round) {
      std::string text = original;
      int edits = 1 + static_cast<int>(rng() % 8);
      for (int k = 0; k < edits; ++k) {
        // The extra position allows inserting at the end and avoids a modulo by zero on empty
        // text; the erase and overwrite cases skip that position.
        size_t at = rng() % (text.size() + 1);
        switch (rng() % 4) {
          case 0: text.insert(at, kPieces[rng() % std::size(kPieces)]); break;
          case 1: if (at < text.size()) text.erase(at, 1 + rng() % 16); break;
          case 2: if (at < text.size()) text[at] = static_cast<char>(rng() % 256); break;
          default: {
            const std::string& other = seeds[rng() % seeds.size()];
            size_t from = rng() % (other.size() + 1);
            text.insert(at, other.substr(from, rng() % 64));
            break;
          }
        }
      }
      out.push_back(std::move(text));
    }
  }
  return out;
}

}  // namespace vlfuzz
