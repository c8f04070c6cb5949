/*
 * Writes a job's moments as FCPXML 1.8 text: formats and assets first, then a timeline of all
 * clips where the grouping asks for it and one per folder. write_fcpxml works out each source's
 * rate, formats and start, then hands the layouts to one of two spine writers, which both build
 * their clips with fcpxml_asset_clip. Times are exact fractions made from frame counts, so no
 * position is rounded on its way into the text. Source groups, `info` and the entries' source
 * index share one order.
 */
#include "timeline/fcpxml.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/file_names.h"
#include "timeline/xml_text.h"
#include "timeline/xmeml_sequence.h"

namespace vl {

namespace {

struct Fraction {
  __int128 num = 0;
  __int128 den = 1;
};

// Collects the digits from last to first and reverses them at the end. Remainders are made
// positive one by one, because the lowest value of v cannot be negated.
std::string int128_text(__int128 v) {
  if (v == 0) return "0";
  bool negative = v < 0;
  std::string digits;
  while (v != 0) {
    int d = static_cast<int>(v % 10);
    digits += static_cast<char>('0' + (d < 0 ? -d : d));
    v /= 10;
  }
  if (negative) digits += '-';
  return std::string(digits.rbegin(), digits.rend());
}

// n frames at a rate as seconds, unreduced.
Fraction frames_time(int64_t n, const StandardRate& rate) { return {static_cast<__int128>(rate.den) * n, rate.num}; }
std::string time_text(const Fraction& f) { return int128_text(f.num) + "/" + int128_text(f.den) + "s"; }
std::string time_text(int64_t n, const StandardRate& rate) { return time_text(frames_time(n, rate)); }

// asset_format is the format at the source's own rate, clip_format the one at the conform rate if
// the source is conformed; otherwise the two are equal. Both frame counts are at the source rate.
struct SourceInfo {
  StandardRate rate;
  bool conformed = false;
  size_t asset_format = 0;  // 1-based
  size_t clip_format = 0;
  int64_t start_frames = 0;
  int64_t length_frames = 0;
};

// Holds references, so it must not outlive the write_fcpxml call that fills it. `info` gets one
// element per source group, in group order, before the first timeline is written.
struct FcpxmlOut {
  const std::vector<MomentResult>& moments;
  const StandardRate& conform;
  const SourceGroups& sources;
  std::vector<SourceInfo> info;
};

struct ClipText {
  std::string text;
  Fraction start;
};

ClipText fcpxml_asset_clip(const FcpxmlOut& w, const StringoutEntry& entry, const std::string& offset,
                           const std::string& lane) {
  const SourceInfo& s = w.info[entry.source];
  const MomentResult& m = w.moments[entry.moment];
  ClipText clip;
  std::string time_map;
  if (!s.conformed) {
    clip.start = frames_time(sat_add(entry.src_in, s.start_frames), s.rate);
  } else {
    // A conformed clip shows each source frame for one timeline frame, so frame numbers stay and
    // only the clock changes. The map ties both ends of the source together: 500 frames at 50 fps
    // on a 25 fps timeline run from 0/25s to 500/25s and read 0/50s to 500/50s, which is half
    // speed.
    clip.start = frames_time(sat_add(entry.src_in, s.start_frames), w.conform);
    int64_t end = sat_add(s.start_frames, s.length_frames);
    time_map = "<timeMap><timept time=\"" + time_text(s.start_frames, w.conform) + "\" value=\"" +
               time_text(s.start_frames, s.rate) + "\" interp=\"linear\"/><timept time=\"" + time_text(end, w.conform) +
               "\" value=\"" + time_text(end, s.rate) + "\" interp=\"linear\"/></timeMap>";
  }
  std::string name = xml_escape(entry.kind == EntryKind::piece ? m.clip : xml_clip_name(m));
  clip.text = "<asset-clip ref=\"o" + std::to_string(w.sources.groups[entry.source].number) + "\"" + lane + " offset=\"" +
              offset + "\" name=\"" + name + "\" start=\"" + time_text(clip.start) + "\" duration=\"" +
              time_text(entry.length, w.conform) + "\" format=\"r" +
              std::to_string(s.conformed ? s.clip_format : s.asset_format) + "\" tcFormat=\"NDF\">" + time_map +
              "</asset-clip>";
  return clip;
}

std::string fcpxml_selects_spine(const FcpxmlOut& w, const StringoutLayout& layout) {
  std::string out;
  for (const auto& entry : layout.entries) {
    ClipText clip = fcpxml_asset_clip(w, entry, time_text(entry.start, w.conform), "");
    const std::string& dir = w.moments[entry.moment].relative_dir;
    if (!dir.empty()) {
      // The start is the clip's own start, not its place in the spine, because a keyword inside a
      // clip is timed by that clip.
      std::string keyword = "<keyword start=\"" + time_text(clip.start) + "\" duration=\"" +
                            time_text(entry.length, w.conform) + "\" value=\"" + xml_escape(dir) + "\"/>";
      clip.text.insert(clip.text.size() - std::string_view("</asset-clip>").size(), keyword);
    }
    out += "          " + clip.text + "\n";
  }
  return out;
}

// A child's offset counts in its parent's own time, so the parent's start is added to the
// distance. A start of 100/25 and 50 frames at 25 fps give 3750/625, reduced to "6s". A gap starts
// at 0s, so a null parent_start leaves the distance alone.
std::string fcpxml_connected_offset(const FcpxmlOut& w, const StringoutEntry& parent, const Fraction* parent_start,
                                    int64_t distance) {
  if (parent_start == nullptr) return time_text(distance, w.conform);
  Fraction d = frames_time(distance, w.conform);
  __int128 num = parent_start->num * d.den + d.num * parent_start->den;
  __int128 den = parent_start->den * d.den;
  // Euclid's greatest common divisor; a numerator of 0 yields den, so the result is "0s".
  __int128 a = num < 0 ? -num : num, b = den;
  while (b != 0) {
    __int128 t = a % b;
    a = b;
    b = t;
  }
  if (a > 1) {
    num /= a;
    den /= a;
  }
  (void)parent;
  return den == 1 ? int128_text(num) + "s" : int128_text(num) + "/" + int128_text(den) + "s";
}

// Pieces and lane 1 entries form the storyline in order of start, and picks on higher lanes are
// hung on them. An item's text is kept in two halves so that those picks can go in before its
// closing tag.
std::string fcpxml_spine(const FcpxmlOut& w, const StringoutLayout& layout) {
  std::vector<size_t> primary;
  for (size_t i = 0; i < layout.entries.size(); ++i) {
    const auto& e = layout.entries[i];
    if (e.kind == EntryKind::piece || e.lane == 1) primary.push_back(i);
  }
  std::stable_sort(primary.begin(), primary.end(),
                   [&](size_t a, size_t b) { return layout.entries[a].start < layout.entries[b].start; });
  struct Item {
    std::string head;  // up to the closing tag
    std::string close;
    bool gap = false;
    Fraction start;
    std::string connected;
  };
  std::vector<Item> items;
  for (size_t i : primary) {
    const auto& e = layout.entries[i];
    Item item;
    if (e.kind == EntryKind::piece) {
      ClipText clip = fcpxml_asset_clip(w, e, time_text(e.start, w.conform), "");
      item.head = clip.text.substr(0, clip.text.size() - std::string_view("</asset-clip>").size());
      item.close = "</asset-clip>";
      item.start = clip.start;
    } else {
      // A lane 1 pick does not enter the storyline directly: a gap of its length holds the place
      // and the pick hangs on it at 0s.
      ClipText clip = fcpxml_asset_clip(w, e, "0s", " lane=\"1\"");
      item.gap = true;
      item.head = "<gap name=\"Gap\" offset=\"" + time_text(e.start, w.conform) + "\" start=\"0s\" duration=\"" +
                  time_text(e.length, w.conform) + "\">\n            " + clip.text;
      item.close = "\n          </gap>";
    }
    items.push_back(std::move(item));
  }
  // A connected pick hangs on the first primary item (in storyline order) whose span holds its
  // start. The items are sorted by start, so those starting at or before it are a prefix, and
  // the first of them ending after it is where the running maximum of the ends first passes it.
  std::vector<int64_t> reach(primary.size());
  for (size_t p = 0; p < primary.size(); ++p) {
    const auto& parent = layout.entries[primary[p]];
    reach[p] = std::max(p == 0 ? parent.start + parent.length : reach[p - 1], parent.start + parent.length);
  }
  for (const auto& e : layout.entries) {
    if (e.kind != EntryKind::pick || e.lane < 2) continue;
    size_t started = static_cast<size_t>(
        std::upper_bound(primary.begin(), primary.end(), e.start,
                         [&](int64_t at, size_t i) { return at < layout.entries[i].start; }) -
        primary.begin());
    // Spans 0 to 100 and 100 to 250 give reaches of 100 and 250. A pick at 120 hangs on the second
    // item, 20 frames in; one at 100 also gets the second, as an end is not part of its span.
    size_t p = static_cast<size_t>(std::upper_bound(reach.begin(), reach.end(), e.start) - reach.begin());
    // Here no storyline item covers the pick's start, and the pick is left out.
    if (p >= started) continue;
    const auto& parent = layout.entries[primary[p]];
    std::string offset = fcpxml_connected_offset(w, parent, items[p].gap ? nullptr : &items[p].start, e.start - parent.start);
    ClipText clip = fcpxml_asset_clip(w, e, offset, " lane=\"" + std::to_string(e.lane) + "\"");
    items[p].connected += "\n            " + clip.text;
  }
  std::string out;
  for (const auto& item : items) {
    out += "          " + item.head + item.connected;
    if (!item.gap && !item.connected.empty()) {
      out += "\n          " + item.close;
    } else {
      out += item.close;
    }
    out += "\n";
  }
  return out;
}

}  // namespace

// The name is written only when both size and rate are among the listed ones; other formats are
// described by frameDuration, width and height alone. 1920x1080 at 25 fps becomes
// FFVideoFormat1080p25 with 100/2500s, and 3840x2160 at 30000/1001 becomes
// FFVideoFormat3840x2160p2997 with 1001/30000s.
std::string fcpxml_format_resource(const FcpxmlFormat& f, size_t position) {
  std::string size;
  if (f.width == 1280 && f.height == 720) size = "720";
  if (f.width == 1920 && f.height == 1080) size = "1080";
  if (f.width == 3840 && f.height == 2160) size = "3840x2160";
  if (f.width == 4096 && f.height == 2160) size = "4096x2160";
  std::string rate;
  int64_t tb = f.rate.timebase;
  if (f.rate.ntsc) {
    if (tb == 24) rate = "2398";
    if (tb == 30) rate = "2997";
    if (tb == 60) rate = "5994";
  } else if (tb == 24 || tb == 25 || tb == 30 || tb == 50 || tb == 60) {
    rate = std::to_string(tb);
  }
  std::string name = !size.empty() && !rate.empty() ? " name=\"FFVideoFormat" + size + "p" + rate + "\"" : "";
  std::string duration = f.rate.den == 1 ? "100/" + int128_text(static_cast<__int128>(f.rate.num) * 100) + "s"
                                         : std::to_string(f.rate.den) + "/" + std::to_string(f.rate.num) + "s";
  return "    <format id=\"r" + std::to_string(position) + "\"" + name + " frameDuration=\"" + duration + "\" width=\"" +
         std::to_string(f.width) + "\" height=\"" + std::to_string(f.height) + "\"/>\n";
}

// Lays the chosen moments end to end in the order of `indices`. `sources` must come from the same
// `moments`, because entries hold indexes into both.
StringoutLayout place_selects(const std::vector<MomentResult>& moments, const SourceGroups& sources,
                              const std::vector<size_t>& indices, const StandardRate& conform) {
  StringoutLayout layout;
  const bool media_original = build_context().media_original;
  int64_t position = 0;
  for (size_t j : indices) {
    const MomentResult& m = moments[j];
    StringoutEntry e;
    e.kind = EntryKind::pick;
    e.lane = 1;
    e.moment = j;
    e.source = sources.by_source.at(m.file);
    StandardRate rate = source_rate(moments[sources.groups[e.source].first].src_fps);
    // This test has to match the one in write_fcpxml, or a clip's length and its timeMap would
    // disagree. 24000/1001 against 24 differs by about 0.024 and so counts as conformed.
    e.conformed = !media_original && std::fabs(rate.fps() - conform.fps()) > 0.02;
    bool exact = !e.conformed && !rates_equal(rate, conform);
    e.src_in = frames_at(m.in, rate);
    // Keeps Out at least two frames short of the clip's end: a 10 s clip at 25 fps has 250 frames,
    // so Out stops at 248.
    e.src_out = std::min(frames_at(m.out, rate), sat_sub(frames_at(m.src_duration, rate), 2));
    e.in = e.src_in;
    e.out = e.src_out;
    if (e.conformed) {
      // Conformed, the length is the number of source frames: 2 s to 4 s at 50 fps is 100 frames,
      // which last 4 s on a 25 fps timeline. Otherwise the length follows the moment's duration in
      // seconds.
      e.length = e.src_out - e.src_in;
    } else {
      e.length = round_saturated(std::max(m.out - m.in, 0.0) * conform.fps());
    }
    // An In within the last two frames can make the difference zero or negative.
    e.length = std::max<int64_t>(e.length, 1);
    if (exact) {
      // Rounds inward, In up and Out down: from 50 to 25 fps, source frames 101 to 200 become 51
      // to 100, and the length of 49 replaces the one set above.
      RateRatio k(conform, rate);
      e.in = k.ceil_times(e.src_in);
      e.out = std::max(k.floor_times(e.src_out), e.in + 1);
      e.length = e.out - e.in;
    }
    e.start = position;
    position += e.length;
    layout.entries.push_back(e);
  }
  layout.total = position;
  return layout;
}

std::string write_fcpxml(const std::vector<MomentResult>& moments, const StandardRate& conform,
                         const std::string& project_name, const MediaFactsProvider& provider, bool selects) {
  const bool media_original = build_context().media_original;
  SourceGroups sources = group_moments_by_source(moments);
  FcpxmlOut w{moments, conform, sources, {}};
  auto [width, height] = sequence_frame_size(moments);
  // The sequence format comes first because the sequences refer to it as r1. format_id returns
  // 1-based places in this list, which become the ids when the resources are written, so its order
  // must not change.
  std::vector<FcpxmlFormat> formats = {FcpxmlFormat{conform, width, height}};
  auto format_id = [&](const FcpxmlFormat& f) {
    auto it = std::find(formats.begin(), formats.end(), f);
    if (it != formats.end()) return static_cast<size_t>(it - formats.begin()) + 1;
    formats.push_back(f);
    return formats.size();
  };
  std::string assets;
  for (const auto& group : sources.groups) {
    const MomentResult& first = moments[group.first];
    MediaFacts facts = provider(group.source);
    SourceInfo s;
    s.rate = source_rate(first.src_fps);
    s.conformed = !media_original && std::fabs(s.rate.fps() - conform.fps()) > 0.02;
    s.asset_format = format_id({s.rate, first.width, first.height});
    s.clip_format = s.conformed ? format_id({conform, first.width, first.height}) : s.asset_format;
    std::string audio;
    if (facts.audio) {
      // Splits the channels over the tracks: 2 tracks and 4 channels give 2 sources of 2. The
      // inner max avoids a division by zero when there are 0 channels.
      unsigned sources_count = std::min<unsigned>(std::max<unsigned>(facts.audio_tracks, 1), facts.audio->channels);
      unsigned per_source = std::max<unsigned>(facts.audio->channels / std::max(sources_count, 1u), 1);
      audio = fmt::format(" hasAudio=\"1\" audioSources=\"{}\" audioChannels=\"{}\" audioRate=\"{}\"", sources_count,
                          per_source, facts.audio->sample_rate);
    }
    // Clip starts add this same value, so they count on the asset's clock. A timecode flagged as
    // rtmd is not used, and the asset then starts at 0.
    s.start_frames = facts.rtmd_timecode ? 0 : facts.timecode_frames;
    s.length_frames = frames_at(first.src_duration, s.rate);
    assets += "    <asset id=\"o" + std::to_string(group.number) + "\" name=\"" + xml_escape(first.clip) + "\" src=\"" +
              xml_escape(xmeml_pathurl(group.source, false)) + "\" start=\"" + time_text(s.start_frames, s.rate) +
              "\" duration=\"" + time_text(s.length_frames, s.rate) + "\" hasVideo=\"1\" format=\"r" +
              std::to_string(s.asset_format) + "\"" + audio + "/>\n";
    w.info.push_back(s);
  }

  std::string project = xml_escape(sanitize_file_name(project_name));
  std::string kind = selects ? "Selects" : "Full Clips + Selects";
  std::string suffix = tier_suffix();
  FolderGrouping grouping = group_clips_by_folder(moments);
  std::string projects;
  auto add_timeline = [&](const std::string& name, const StringoutLayout& layout) {
    projects += "      <project name=\"" + name + "\">\n";
    projects += "        <sequence format=\"r1\" duration=\"" + time_text(layout.total, conform) +
                "\" tcStart=\"0s\" tcFormat=\"NDF\">\n";
    projects += "          <spine>\n";
    projects += selects ? fcpxml_selects_spine(w, layout) : fcpxml_spine(w, layout);
    projects += "          </spine>\n";
    projects += "        </sequence>\n";
    projects += "      </project>\n";
  };
  if (grouping.master) {
    std::vector<size_t> all(moments.size());
    std::iota(all.begin(), all.end(), size_t{0});
    add_timeline(project + " " + kind + suffix,
                 selects ? place_selects(moments, sources, all, conform) : layout_all_sources(moments, sources, conform));
  }
  for (const auto& group : grouping.groups) {
    // Selects are placed from the group's moments, full clips from the group's sources.
    add_timeline(project + " - " + xml_escape(group.name) + " " + kind + suffix,
                 selects ? place_selects(moments, sources, group.moments, conform)
                         : layout_full_clips(moments, sources, folder_sources(group, sources, moments), conform));
  }

  std::string out;
  out.reserve(assets.size() + projects.size() + 1024);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE fcpxml>\n";
  out += "<fcpxml version=\"1.8\">\n";
  out += "  <resources>\n";
  for (size_t i = 0; i < formats.size(); ++i) out += fcpxml_format_resource(formats[i], i + 1);
  out += assets;
  out += "  </resources>\n";
  out += "  <library>\n";
  out += "    <event name=\"" + project + "\">\n";
  out += projects;
  out += "    </event>\n";
  out += "  </library>\n";
  out += "</fcpxml>\n";
  return out;
}

}  // namespace vl
