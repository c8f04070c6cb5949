// Every byte the timeline writers produce for a varied 1,000-moment tier, pinned by digest: any
// change of output (a space, an attribute order, a number's form) fails here. The tier mixes
// source rates (equal, close, conformed), overlapping moments (connected lanes), audio layouts,
// names that need escaping, flags, extra picks, folders and recording times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobfiles/digest.h"
#include "support/fixtures.h"
#include "timeline/fcpxml.h"
#include "timeline/grouping.h"
#include "timeline/xmeml_sequence.h"

namespace {

// Builds one fixed set of moments, runs it through the timeline writers under three build contexts
// and compares a SHA-256 over the resulting documents with a recorded digest. Data flows from
// varied_tier through all_documents and digest_of into the test. The moments derive from the loop
// index and the media facts from the file path, so the input holds no clock or random value. With
// i * 7 % 97 the 1,000 moments share 97 sources, and a source keeps its folder, rate and size
// whenever it returns. Changing one of these formulas can change the digests even when the writers
// stay the same.
std::vector<vl::MomentResult> varied_tier(size_t count) {
  const double rates[] = {25, 50, 24000.0 / 1001, 30000.0 / 1001, 24, 25.01, 60000.0 / 1001};
  const char* dirs[] = {"Day 1/Cam A", "Day 1/Cam B", "Day 2", "", "Day <3> & \"more\"", "  Day 1 /x", "Ünï/çødé"};
  const char* flags[] = {"ok", "review", "low", "weird"};
  std::vector<vl::MomentResult> moments;
  for (size_t i = 0; i < count; ++i) {
    size_t source = (i * 7) % 97;
    vl::MomentResult m;
    std::string dir = dirs[source % 7];
    m.file = "/Volumes/Card A/" + dir + "/clip " + std::to_string(source) + (source % 5 == 0 ? " & 'b'" : "") + ".mov";
    m.clip = "clip " + std::to_string(source) + (source % 5 == 0 ? " & 'b'" : "") + ".mov";
    m.moment = i % 11 == 0 ? "" : std::string(1, static_cast<char>('A' + (i / 97) % 26));
    m.flag = flags[i % 4];
    m.confident = i % 6 == 0;
    m.aqua = i % 9 == 0;
    m.relative_dir = dir;
    m.src_fps = rates[source % 7];
    m.src_duration = 30 + static_cast<double>(source % 13) * 17.5;
    // Overlaps within a source: stride below the span gives connected lanes.
    double in = static_cast<double>((i / 97) * 3 % 40) + (i % 3) * 0.37;
    m.in = in;
    // A source returns every 97 moments, about 3 s further in, while spans last 1.5 to 5.5 s.
    // Source 0 at i = 194 runs from 6.74 to 12.24 and so overlaps its next use at i = 291, which
    // starts at 9.
    m.out = in + 1.5 + static_cast<double>(i % 5);
    m.width = source % 10 == 3 ? 1080 : (source % 10 == 4 ? 3840 : 1920);
    m.height = source % 10 == 3 ? 1920 : (source % 10 == 4 ? 2160 : 1080);
    if (source % 4 != 1) {
      // Hours stay within 10 to 19 and minutes within 10 to 59, so the joined digits form
      // two-digit fields without padding.
      m.creation_time = "2024-05-0" + std::to_string(1 + source % 3) + "T1" + std::to_string(i % 10) + ":" +
                        std::to_string(10 + (i * 13) % 50) + ":00Z";
    }
    moments.push_back(std::move(m));
  }
  return moments;
}

// Depends on nothing but the path, so repeated lookups of one file agree. The values of std::hash
// are left to the standard library, and the recorded digests hold for the values it gave.
vl::MediaFacts facts_of(const std::string& path) {
  vl::MediaFacts facts;
  size_t h = std::hash<std::string>{}(path);
  facts.timecode_frames = h % 3 == 0 ? 0 : 90000 + static_cast<int64_t>(path.size());
  if (h % 4 != 0) facts.audio = vl::MediaAudio{static_cast<uint8_t>(1 + h % 3), 48000};
  facts.drop_frame = h % 5 == 0;
  facts.rtmd_timecode = h % 7 == 0;
  facts.audio_tracks = static_cast<uint8_t>(h % 3);
  return facts;
}

// Every document of one build, in a fixed order, each with its name.
std::vector<std::pair<std::string, std::string>> all_documents(const std::vector<vl::MomentResult>& moments,
                                                               vl::BuildContext context) {
  // No writer call below takes the context as an argument, so the scope has to be opened first and
  // stay alive until the last document is written.
  vl::BuildContextScope scope(std::move(context));
  vl::StandardRate conform = vl::snap_frame_rate(25);
  std::vector<std::pair<std::string, std::string>> docs;
  vl::XmemlProject selects = vl::write_xmeml_sequence(moments, conform, "Trip & <Co>", facts_of);
  docs.emplace_back("selects combined", selects.combined);
  for (const auto& [folder, doc] : selects.per_sequence) docs.emplace_back("selects " + folder.value_or("main"), doc);
  docs.emplace_back("fcpxml selects", vl::write_fcpxml(moments, conform, "Trip & <Co>", facts_of, true));
  vl::FullClipsFiles full =
      vl::full_clips_and_selects_files(moments, conform, "Trip & <Co>", facts_of, "/out/Trip.xml");
  for (const auto& [path, doc] : full.xmeml) docs.emplace_back("full " + path, doc);
  docs.emplace_back("fcpxml full", full.fcpxml);
  return docs;
}

// The name and byte count before each document fix its boundaries: text that moves from the end of
// one document to the start of the next changes the digest. Order and names count too.
std::string digest_of(const std::vector<std::pair<std::string, std::string>>& docs) {
  std::string all;
  for (const auto& [name, doc] : docs) all += name + "\n" + std::to_string(doc.size()) + "\n" + doc;
  return vl::sha256_hex(all);
}

TEST(TimelineWritersGolden, VariedTierBytesStayTheSame) {
  const std::vector<vl::MomentResult> moments = varied_tier(1000);
  struct Case {
    const char* what;
    vl::BuildContext context;
    const char* digest;
  };
  const Case cases[] = {
      {"tier 0, folder timelines both", {false, 0, vl::TimelinesChoice::both},
       "912dfe80e4369792864d9190e714c5705e4a7709b9065f002f8726cfdf2c598a"},
      {"original media, folders only", {true, 2, vl::TimelinesChoice::folders},
       "31e4c5eca7c74aeca863a33598edc16d3aac6ead2df4040bdd33ddf56c190477"},
      {"master only, no tier", {false, std::nullopt, vl::TimelinesChoice::master},
       "e169e760c326a065a533ff53918eb1e028e5b161e5fba512ead3de355d0d245e"},
  };
  for (const Case& c : cases) {
    auto docs = all_documents(moments, c.context);
    std::string digest = digest_of(docs);
    if (digest != c.digest) {
      std::string dir = vltest::fresh_dir("tl-golden");
      // The number in the file name is the position in all_documents, so 0.xml is the combined
      // selects document.
      for (size_t i = 0; i < docs.size(); ++i) vltest::write_file(dir + "/" + std::to_string(i) + ".xml", docs[i].second);
      ADD_FAILURE() << c.what << ": digest " << digest << " (documents in " << dir << ")";
    }
  }
}

}  // namespace
