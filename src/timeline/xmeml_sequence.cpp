#include "timeline/xmeml_sequence.h"

#include <fmt/format.h>

#include <map>

#include "sessions/job_layout.h"
#include "timeline/grouping.h"
#include "timeline/xml_text.h"

namespace vl {

namespace {

std::string n(int64_t v) { return std::to_string(v); }

const char* kAudioFormat =
    "<audio><numOutputChannels>2</numOutputChannels><format><samplecharacteristics><depth>16</depth><samplerate>48000"
    "</samplerate></samplecharacteristics></format>";

std::string time_remap(const std::string& speed) {
  return "<filter><effect><name>Time Remap</name><effectid>timeremap</effectid><effecttype>motion</effecttype>"
         "<parameter><parameterid>speed</parameterid><name>speed</name><value>" +
         speed + "</value></parameter></effect></filter>";
}

struct ClipItemText {
  std::string name;
  int64_t duration = 0;
  int64_t position = 0;
  int64_t in = 0;
  int64_t out = 0;
  std::string filter;
  std::string links;
};

// One Selects clip item: begins with a line break, no final line break.
void xmeml_sequence_clipitem(std::string& out, const std::string& id, int64_t number, const ClipItemText& item,
                             const std::string& rate_element, const std::string& source_track) {
  out += "\n              <clipitem id=\"" + id + "\">\n";
  out += "                <masterclipid>masterclip-" + n(number) + "</masterclipid><name>" + item.name +
         "</name><enabled>TRUE</enabled>\n";
  out += "                <duration>" + n(item.duration) + "</duration>" + rate_element + "\n";
  out += "                <start>" + n(item.position) + "</start><end>" + n(item.position + item.duration) +
         "</end><in>" + n(item.in) + "</in><out>" + n(item.out) + "</out><file id=\"file-" + n(number) + "\"/>" +
         source_track + item.filter + item.links + "\n";
  out += "              </clipitem>";
}

}  // namespace

std::string speed_of(const StandardRate& s, const StandardRate& q) { return fmt::format("{:.3f}", q.fps() / s.fps() * 100.0); }

std::pair<uint32_t, uint32_t> sequence_frame_size(const std::vector<MomentResult>& moments) {
  std::map<std::pair<uint32_t, uint32_t>, size_t> counts;
  bool any_landscape = false;
  for (const auto& m : moments) {
    if (m.width != 0 && m.height != 0 && m.width >= m.height) any_landscape = true;
  }
  for (const auto& m : moments) {
    if (m.width == 0 || m.height == 0) continue;
    if (any_landscape && m.width < m.height) continue;
    counts[{m.width, m.height}] += 1;
  }
  if (counts.empty()) return {3840, 2160};
  auto better = [](const auto& a, const auto& b) {  // is a better than b
    if (a.second != b.second) return a.second > b.second;
    uint64_t area_a = uint64_t{a.first.first} * a.first.second, area_b = uint64_t{b.first.first} * b.first.second;
    if (area_a != area_b) return area_a > area_b;
    if (a.first.first != b.first.first) return a.first.first > b.first.first;
    return a.first.second > b.first.second;
  };
  auto best = counts.begin();
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    if (better(*it, *best)) best = it;
  }
  return best->first;
}

std::string write_selects_sequence_xmeml(const SelectsContext& ctx, const std::string& id, const std::string& prefix,
                                         const std::string& name, const std::vector<size_t>& indices) {
  const bool media_original = build_context().media_original;
  size_t c = 0;
  for (size_t j : indices) {
    if (ctx.facts[j].audio) c = std::max<size_t>(c, ctx.facts[j].audio->channels);
  }
  std::vector<std::string> audio_tracks(c);
  std::vector<int64_t> counters(c, 0);
  int64_t position = 0;
  int64_t p = 0;
  std::string video;
  for (size_t j : indices) {
    const MomentResult& m = ctx.moments[j];
    int64_t number = static_cast<int64_t>(j) + 1;
    p += 1;
    StandardRate s = source_rate(m.src_fps);
    auto [in, out] = selects_source_window(m, s);
    ClipItemText item;
    if (!media_original && !rates_close(s, ctx.rate)) {
      item.duration = std::max<int64_t>(1, out - in);
      item.filter = "\n                " + time_remap(speed_of(s, ctx.rate));
    } else if (rates_equal(s, ctx.rate)) {
      item.duration = std::max<int64_t>(1, round_saturated(std::max(0.0, m.out - m.in) * ctx.rate.fps()));
    } else {
      RateRatio k(ctx.rate, s);
      int64_t in2 = k.ceil_times(in);
      int64_t out2 = std::max(k.floor_times(out), in2 + 1);
      in = in2;
      out = out2;
      item.duration = std::max<int64_t>(1, out2 - in2);
    }
    item.in = in;
    item.out = out;
    item.position = position;
    item.name = xml_escape(xml_clip_name(m));
    size_t channels = ctx.facts[j].audio ? ctx.facts[j].audio->channels : 0;
    if (channels >= 1) {
      item.links = "<link><linkclipref>" + prefix + "sequence-clip-" + n(number) +
                   "</linkclipref><mediatype>video</mediatype><trackindex>1</trackindex><clipindex>" + n(p) +
                   "</clipindex></link>";
      for (size_t a = 1; a <= channels; ++a) {
        item.links += "<link><linkclipref>" + prefix + "sequence-audio-" + n(a) + "-" + n(number) +
                      "</linkclipref><mediatype>audio</mediatype><trackindex>" + n(a) + "</trackindex><clipindex>" +
                      n(counters[a - 1] + 1) + "</clipindex><groupindex>1</groupindex></link>";
      }
    }
    xmeml_sequence_clipitem(video, prefix + "sequence-clip-" + n(number), number, item, ctx.rate_element, "");
    for (size_t a = 1; a <= channels; ++a) {
      xmeml_sequence_clipitem(audio_tracks[a - 1], prefix + "sequence-audio-" + n(a) + "-" + n(number), number, item,
                              ctx.rate_element,
                              "<sourcetrack><mediatype>audio</mediatype><trackindex>" + n(a) + "</trackindex></sourcetrack>");
      counters[a - 1] += 1;
    }
    position += item.duration;
  }
  std::string audio;
  if (c > 0) {
    audio = kAudioFormat;
    for (const auto& track : audio_tracks) audio += "<track>" + track + "\n    </track>";
    audio += "</audio>";
  }
  std::string out;
  out.reserve(video.size() + audio.size() + 512);
  out += "  <sequence id=\"" + id + "\"><name>" + name + "</name><duration>" + n(position) + "</duration>\n";
  out += "    " + ctx.rate_element + "\n";
  out += "    <media><video><format><samplecharacteristics>" + ctx.rate_element + "\n";
  out += "      <width>" + n(ctx.frame_size.first) + "</width><height>" + n(ctx.frame_size.second) +
         "</height><pixelaspectratio>square</pixelaspectratio>\n";
  out += "    </samplecharacteristics></format><track>" + video + "\n";
  out += "    </track></video>" + audio + "</media>\n";
  out += "  </sequence>\n";
  return out;
}

XmemlProject write_xmeml_sequence(const std::vector<MomentResult>& moments, const StandardRate& rate,
                                  const std::string& project_name, const MediaFactsProvider& provider) {
  std::vector<MediaFacts> facts;
  facts.reserve(moments.size());
  for (const auto& m : moments) facts.push_back(provider(m.file));
  std::vector<int> time_groups = assign_time_groups(moments);
  FolderGrouping grouping = group_clips_by_folder(moments);
  SelectsContext ctx{moments, facts, rate, xmeml_rate(rate), sequence_frame_size(moments)};
  std::string project = xml_escape(sanitize_file_name(project_name));
  std::string suffix = tier_suffix();
  std::string all_bins = conformed_media_bins(moments, facts, time_groups, nullptr);
  std::optional<XmemlSequenceDoc> main;
  if (grouping.master) {
    std::vector<size_t> all(moments.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    main = XmemlSequenceDoc{std::nullopt, all_bins,
                            write_selects_sequence_xmeml(ctx, "sequence-1", "", project + " Selects" + suffix, all)};
  }
  std::vector<XmemlSequenceDoc> folders;
  for (size_t g = 0; g < grouping.groups.size(); ++g) {
    const FolderGroup& group = grouping.groups[g];
    std::string number = n(static_cast<int64_t>(g) + 1);
    std::string name = project + " - " + xml_escape(group.name) + " Selects" + suffix;
    folders.push_back(XmemlSequenceDoc{group.name, conformed_media_bins(moments, facts, time_groups, &group.moments),
                                       write_selects_sequence_xmeml(ctx, "sequence-f" + number, "f" + number + "-",
                                                                    name, group.moments)});
  }
  return write_xmeml_project(project, main, folders, all_bins);
}

}  // namespace vl
