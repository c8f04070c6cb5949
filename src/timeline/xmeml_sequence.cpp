/*
 * Turns moments into xmeml sequence text, in two shapes. The Selects shape lays moments end to end
 * on one video track; the stringout shape places whole-source pieces and picks where a layout puts
 * them, with the picks on separate video tracks. Each entry function first gathers media facts,
 * groupings and a shared context, then builds an optional master document and one per folder, and
 * hands them to write_xmeml_project. Clip items refer to each other by id, track index and clip
 * index, so the numbers computed for links must agree with the order in which tracks and items are
 * written.
 */
#include "timeline/xmeml_sequence.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "jobfiles/cloud.h"
#include "core/file_names.h"
#include "timeline/fcpxml.h"
#include "timeline/grouping.h"
#include "timeline/xml_text.h"

namespace vl {

namespace {

std::string n(int64_t v) { return std::to_string(v); }

// Opens the audio element and leaves it open: whoever appends this must add the tracks and the
// closing tag.
const char* kAudioFormat =
    "<audio><numOutputChannels>2</numOutputChannels><format><samplecharacteristics><depth>16</depth><samplerate>48000"
    "</samplerate></samplecharacteristics></format>";

// The speed is a percentage already formatted as text, as speed_of returns it, and goes in
// unescaped.
std::string time_remap(const std::string& speed) {
  return "<filter><effect><name>Time Remap</name><effectid>timeremap</effectid><effecttype>motion</effecttype>"
         "<parameter><parameterid>speed</parameterid><name>speed</name><value>" +
         speed + "</value></parameter></effect></filter>";
}

// The texts are pasted in as finished XML, so the name must be escaped beforehand. Duration and
// position count sequence frames; in and out count source frames when a speed filter is present.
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
  // One number serves both the master clip and the file reference. The file element here carries
  // nothing but its id, so the ids must match those the media bins use.
  const Decimal number_text(number);
  // The end comes from position plus duration, not from out minus in, since the two can differ by
  // a frame after rounding.
  append_all(out, "\n              <clipitem id=\"", id, "\">\n", "                <masterclipid>masterclip-", number_text,
             "</masterclipid><name>", item.name, "</name><enabled>TRUE</enabled>\n", "                <duration>",
             Decimal(item.duration), "</duration>", rate_element, "\n", "                <start>", Decimal(item.position),
             "</start><end>", Decimal(item.position + item.duration), "</end><in>", Decimal(item.in), "</in><out>",
             Decimal(item.out), "</out><file id=\"file-", number_text, "\"/>", source_track, item.filter, item.links,
             "\n", "              </clipitem>");
}

}  // namespace

// Speed, in percent, at which each source frame fills one sequence frame: a 60 fps source in a 24
// fps sequence gives 24 / 60 * 100, "40.000". Swapping the arguments would invert it.
std::string speed_of(const StandardRate& s, const StandardRate& q) { return fmt::format("{:.3f}", q.fps() / s.fps() * 100.0); }

// Picks the most frequent frame size, with portrait sizes left out as soon as one landscape moment
// exists. Three moments at 1080x1920 and two at 1920x1080 therefore give 1920x1080. Ties go to the
// larger area, then to the greater width.
std::pair<uint32_t, uint32_t> sequence_frame_size(const std::vector<MomentResult>& moments) {
  std::map<std::pair<uint32_t, uint32_t>, size_t> counts;
  bool any_landscape = false;
  for (const auto& m : moments) {
    // A square frame counts as landscape, so it too rules out the portrait sizes.
    if (m.width != 0 && m.height != 0 && m.width >= m.height) any_landscape = true;
  }
  for (const auto& m : moments) {
    if (m.width == 0 || m.height == 0) continue;
    if (any_landscape && m.width < m.height) continue;
    counts[{m.width, m.height}] += 1;
  }
  // Reached when no moment has both dimensions known, an empty list included.
  if (counts.empty()) return {3840, 2160};
  auto better = [](const auto& a, const auto& b) {  // is a better than b
    if (a.second != b.second) return a.second > b.second;
    // Widened to 64 bits before multiplying, so that large dimensions cannot wrap.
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

// The indices select moments from the context in timeline order. The prefix keeps clip item ids
// distinct between sequences that share a document, and the name must arrive already escaped.
std::string write_selects_sequence_xmeml(const SelectsContext& ctx, const std::string& id, const std::string& prefix,
                                         const std::string& name, const std::vector<size_t>& indices) {
  const bool media_original = build_context().media_original;
  size_t c = 0;
  for (size_t j : indices) {
    // The widest clip sets the number of audio tracks, one per channel; narrower clips simply have
    // no item on the higher ones.
    if (ctx.facts[j].audio) c = std::max<size_t>(c, ctx.facts[j].audio->channels);
  }
  // Room for the usual item sizes up front: growing a text of many megabytes step by step
  // copies it again at every step.
  std::vector<std::string> audio_tracks(c);
  for (auto& track : audio_tracks) track.reserve(indices.size() * 768);
  // How many items each audio track holds so far; the next item's clip index is this plus one.
  std::vector<int64_t> counters(c, 0);
  int64_t position = 0;
  int64_t p = 0;
  std::string video;
  video.reserve(indices.size() * 768);
  for (size_t j : indices) {
    const MomentResult& m = ctx.moments[j];
    // The number follows the moment's place in the whole list, while p counts places in this
    // sequence: indices 4 and 7 give numbers 5 and 8 but clip indices 1 and 2. Ids use the first,
    // links need the second.
    int64_t number = static_cast<int64_t>(j) + 1;
    p += 1;
    StandardRate s = source_rate(m.src_fps);
    auto [in, out] = selects_source_window(m, s);
    ClipItemText item;
    // Rates too far apart are conformed: every source frame is kept and the speed filter stretches
    // the time. A window of 120 source frames at 60 fps becomes 120 frames in a 24 fps sequence, 5
    // seconds at 40 percent. With original media this case is skipped and the window is converted
    // below instead.
    if (!media_original && !rates_close(s, ctx.rate)) {
      item.duration = std::max<int64_t>(1, out - in);
      item.filter = "\n                " + time_remap(speed_of(s, ctx.rate));
    } else if (rates_equal(s, ctx.rate)) {
      // At equal rates the length is rounded from the seconds, so 1.0 to 3.5 s at 24 fps gives 60
      // frames. A reversed window is taken as zero and then raised to one frame.
      item.duration = std::max<int64_t>(1, round_saturated(std::max(0.0, m.out - m.in) * ctx.rate.fps()));
    } else {
      // The window at the sequence's rate, from its seconds: rounded once, within the media.
      const int64_t end = RateRatio(ctx.rate, s).floor_times(std::max<int64_t>(frames_at(m.src_duration, s), 1));
      // A start beyond the media falls back to its last frame. With an end of 80, a start at frame
      // 90 becomes 79 and the out point 80, which leaves a clip of one frame.
      int64_t in2 = std::clamp<int64_t>(frames_at(m.in, ctx.rate), 0, std::max<int64_t>(end - 1, 0));
      int64_t out2 = std::max(std::min(frames_at(m.out, ctx.rate), end), in2 + 1);
      in = in2;
      out = out2;
      item.duration = std::max<int64_t>(1, out2 - in2);
    }
    item.in = in;
    item.out = out;
    item.position = position;
    item.name = xml_escape(xml_clip_name(m));
    size_t channels = ctx.facts[j].audio ? ctx.facts[j].audio->channels : 0;
    // The same link list goes into the video item and each audio item of this moment, so it must
    // be complete before any of them is written. A clip without audio gets no links.
    if (channels >= 1) {
      item.links = "<link><linkclipref>" + prefix + "sequence-clip-" + n(number) +
                   "</linkclipref><mediatype>video</mediatype><trackindex>1</trackindex><clipindex>" + n(p) +
                   "</clipindex></link>";
      for (size_t a = 1; a <= channels; ++a) {
        // Reads the counter before the audio items below raise it, which makes this the index that
        // item is about to take.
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
    // Each clip starts where the previous one ended, so the final position is also the sequence's
    // duration.
    position += item.duration;
  }
  size_t audio_size = 0;
  // The 32 extra bytes cover the track tags wrapped around each text below.
  for (const auto& track : audio_tracks) audio_size += track.size() + 32;
  std::string out;
  out.reserve(video.size() + audio_size + 1024);
  out += "  <sequence id=\"" + id + "\"><name>" + name + "</name><duration>" + n(position) + "</duration>\n";
  out += "    " + ctx.rate_element + "\n";
  out += "    <media><video><format><samplecharacteristics>" + ctx.rate_element + "\n";
  out += "      <width>" + n(ctx.frame_size.first) + "</width><height>" + n(ctx.frame_size.second) +
         "</height><pixelaspectratio>square</pixelaspectratio>\n";
  out += "    </samplecharacteristics></format><track>";
  out += video;
  out += "\n";
  out += "    </track></video>";
  if (c > 0) {
    out += kAudioFormat;
    for (const auto& track : audio_tracks) out.append("<track>").append(track).append("\n    </track>");
    out += "</audio>";
  }
  out += "</media>\n";
  out += "  </sequence>\n";
  return out;
}

// Builds the Selects project. Facts are fetched once per moment, even when moments share a file,
// so that facts and moments can be read with the same index.
XmemlProject write_xmeml_sequence(const std::vector<MomentResult>& moments, const StandardRate& rate,
                                  const std::string& project_name, const MediaFactsProvider& provider) {
  std::vector<MediaFacts> facts;
  facts.reserve(moments.size());
  for (const auto& m : moments) facts.push_back(provider(m.file));
  std::vector<int> time_groups = assign_time_groups(moments);
  FolderGrouping grouping = group_clips_by_folder(moments);
  // The frame size is chosen over all moments, so the folder sequences share the master's size
  // even if a folder holds other sizes.
  SelectsContext ctx{moments, facts, rate, xmeml_rate(rate), sequence_frame_size(moments)};
  // Cleaned as a file name first and escaped last, because the result is pasted directly into XML.
  std::string project = xml_escape(sanitize_file_name(project_name));
  std::string suffix = tier_suffix();
  std::string all_bins = conformed_media_bins(moments, facts, time_groups, nullptr);
  std::optional<XmemlSequenceDoc> main;
  if (grouping.master) {
    std::vector<size_t> all(moments.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    // The bins are copied here and moved only in the final call, which still needs them.
    main = XmemlSequenceDoc{std::nullopt, all_bins,
                            write_selects_sequence_xmeml(ctx, "sequence-1", "", project + " Selects" + suffix, all)};
  }
  std::vector<XmemlSequenceDoc> folders;
  for (size_t g = 0; g < grouping.groups.size(); ++g) {
    const FolderGroup& group = grouping.groups[g];
    std::string number = n(static_cast<int64_t>(g) + 1);
    std::string name = project + " - " + xml_escape(group.name) + " Selects" + suffix;
    // Folder numbers start at 1, so the first folder gets "sequence-f1" and clip ids such as
    // "f1-sequence-clip-5", apart from the master's unprefixed ones.
    folders.push_back(XmemlSequenceDoc{group.name, conformed_media_bins(moments, facts, time_groups, &group.moments),
                                       write_selects_sequence_xmeml(ctx, "sequence-f" + number, "f" + number + "-",
                                                                    name, group.moments)});
  }
  return write_xmeml_project(project, std::move(main), std::move(folders), std::move(all_bins));
}

}  // namespace vl

namespace vl {

namespace {

// Copies into out the part of the tree whose items are marked in keep, and returns whether
// anything was left. A child is attached only when its own call returns true, so branches without
// kept picks vanish. Keep is indexed by moment and must cover every item in the tree.
bool pick_has(const BinNode& node, const std::vector<bool>& keep, BinNode* out) {
  for (size_t m : node.items) {
    if (keep[m]) out->items.push_back(m);
  }
  for (const auto& [name, child] : node.children) {
    BinNode kept;
    if (pick_has(child, keep, &kept)) out->children.emplace(name, std::move(kept));
  }
  return !out->items.empty() || !out->children.empty();
}

// Takes a source group index, not a moment index: in the stringout context the facts are stored
// per source group.
size_t source_channels(const StringoutContext& ctx, size_t source) {
  const auto& audio = ctx.facts[source].audio;
  return audio ? audio->channels : 0;
}

}  // namespace

// Writes the pick bins followed by one bin of whole sources. With a layout, just what its entries
// use is listed; with null, every source group and the full pick tree.
std::string full_clips_bins_xmeml(const StringoutContext& ctx, const StringoutLayout* layout) {
  std::vector<size_t> full_sources;
  BinNode filtered;
  const BinNode* tree = &ctx.pick_tree;
  if (layout != nullptr) {
    std::vector<bool> used(ctx.sources.groups.size(), false), keep(ctx.moments.size(), false);
    for (const auto& e : layout->entries) {
      // A piece marks its source and a pick marks its moment, so a source seen through picks alone
      // does not enter the Full Clips bin.
      if (e.kind == EntryKind::piece) used[e.source] = true;
      if (e.kind == EntryKind::pick) keep[e.moment] = true;
    }
    for (size_t s = 0; s < used.size(); ++s) {
      if (used[s]) full_sources.push_back(s);
    }
    pick_has(ctx.pick_tree, keep, &filtered);
    filtered.items.clear();  // the root holds no clips of its own
    tree = &filtered;
  } else {
    for (size_t s = 0; s < ctx.sources.groups.size(); ++s) full_sources.push_back(s);
  }
  // Two writers are needed because the index means different things: a moment in the pick tree, a
  // source group in the Full Clips bin.
  MasterClipWriter picks = [&](std::string& out, size_t index, const std::string& indent) {
    master_clip_xmeml_p(out, ctx, index, indent);
  };
  MasterClipWriter wholes = [&](std::string& out, size_t index, const std::string& indent) {
    master_clip_xmeml(out, ctx, index, indent);
  };
  std::string out;
  out.reserve((ctx.moments.size() + ctx.sources.groups.size()) * 2048);
  for (const auto& [name, child] : tree->children) xmeml_bin(out, name, child, 3, picks);
  BinNode full;
  full.items = full_sources;
  xmeml_bin(out, "Full Clips", full, 3, wholes);
  return out;
}

// Sorts the layout's entries into video tracks and audio groups, numbers them, then writes them in
// that same order. All numbering must be finished before the first item is written, because each
// item links to its counterparts on other tracks.
std::string full_clips_sequence_xmeml(const StringoutContext& ctx, const std::string& id, const std::string& name,
                                      const StringoutLayout& layout, const std::string& prefix) {
  const auto& entries = layout.entries;
  const bool media_original = build_context().media_original;
  size_t c = 0;
  int lanes = 1;
  bool any_pick = false;
  for (const auto& e : entries) {
    c = std::max(c, source_channels(ctx, e.source));
    if (e.kind == EntryKind::pick) {
      // The highest pick lane, or 1 without picks. A pick's lane must be at least 1, since it
      // indexes the video tracks and track 0 belongs to the pieces.
      lanes = any_pick ? std::max(lanes, e.lane) : e.lane;
      any_pick = true;
    }
  }
  std::vector<std::vector<size_t>> video(static_cast<size_t>(lanes) + 1), groups(static_cast<size_t>(lanes));
  std::vector<size_t> track_of(entries.size()), group_of(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    track_of[i] = e.kind == EntryKind::piece ? 0 : static_cast<size_t>(e.lane);
    // Pieces and lane 1 picks share audio group 0, and each higher lane has its own. A pick on
    // lane 3 goes to video list 3 and audio group 2.
    group_of[i] = (e.kind == EntryKind::piece || e.lane <= 1) ? 0 : static_cast<size_t>(e.lane - 1);
    video[track_of[i]].push_back(i);
    groups[group_of[i]].push_back(i);
  }
  auto by_start = [&](size_t a, size_t b) { return entries[a].start < entries[b].start; };
  // Clip indices count items in time order, so the lists are sorted before numbering. The stable
  // sort leaves entries with equal starts in layout order.
  for (auto& list : video) std::stable_sort(list.begin(), list.end(), by_start);
  for (auto& list : groups) std::stable_sort(list.begin(), list.end(), by_start);
  std::vector<size_t> position(entries.size());
  for (const auto& list : video) {
    for (size_t p = 0; p < list.size(); ++p) position[list[p]] = p + 1;
  }
  // P_a: how many entries of the entry's audio group, up to and including it, carry channel a.
  std::vector<std::vector<int64_t>> channel_index(entries.size());
  for (const auto& list : groups) {
    // Slot 0 stays unused so that channels index from 1. For sources with 2, 1 and 2 channels in a
    // row, channel 1 gets indices 1, 2, 3 and channel 2 gets 1 and 2 on the first and third.
    std::vector<int64_t> running(c + 1, 0);
    for (size_t i : list) {
      size_t channels = source_channels(ctx, entries[i].source);
      channel_index[i].assign(channels + 1, 0);
      for (size_t a = 1; a <= channels; ++a) channel_index[i][a] = ++running[a];
    }
  }
  std::string rate_q = xmeml_rate(ctx.conform);

  // Writes one clip item of entry i. The video and audio versions differ in id and source track
  // alone, and both carry the full link list.
  auto clip_item = [&](std::string& out, size_t i, const std::string& item_id, const std::string& source_track) {
    const StringoutEntry& e = entries[i];
    // Pieces read their moment too, for the clip name, source rate and media length, so every
    // entry needs a valid moment index.
    const MomentResult& m = ctx.moments[e.moment];
    bool piece = e.kind == EntryKind::piece;
    // The "p" keeps pick masters apart from whole-source masters: moment index 4 becomes "p5",
    // while a source uses its bare group number.
    std::string master = piece ? n(ctx.sources.groups[e.source].number) : "p" + n(static_cast<int64_t>(e.moment) + 1);
    std::string item_name = xml_escape(piece ? m.clip : xml_clip_name(m));
    std::string label = piece ? "" : extra_label(m);
    StandardRate s = source_rate(m.src_fps);
    int64_t d = frames_at(m.src_duration, s);
    // This duration is the whole media's length, not the entry's. It is converted to the sequence
    // rate unless the rates are equal or far enough apart to be conformed, where source frames are
    // kept. For original media, 300 frames at 30 fps become 240 at 24.
    if (!rates_equal(s, ctx.conform) && (media_original || rates_close(s, ctx.conform))) d = RateRatio(ctx.conform, s).floor_times(d);
    std::string filter = e.conformed ? "<filter><effect><name>Time Remap</name><effectid>timeremap</effectid><effecttype>motion"
                                       "</effecttype><parameter><parameterid>speed</parameterid><name>speed</name><value>" +
                                           speed_of(s, ctx.conform) + "</value></parameter></effect></filter>"
                                     : "";
    std::string links = "<link><linkclipref>" + prefix + "v-" + n(i) + "</linkclipref><mediatype>video</mediatype><trackindex>" +
                        n(track_of[i] + 1) + "</trackindex><clipindex>" + n(position[i]) + "</clipindex></link>";
    size_t channels = source_channels(ctx, e.source);
    for (size_t a = 1; a <= channels; ++a) {
      size_t g = group_of[i];
      int64_t pa = channel_index[i][a];
      // Each group takes c consecutive audio tracks, whatever its own channel counts. With c of 2,
      // channel 1 of group 2 is on track 2 * 2 + 1 = 5.
      links += "<link><linkclipref>" + prefix + "a" + n(a) + "-" + n(i) + "</linkclipref><mediatype>audio</mediatype><trackindex>" +
               n(c * g + a) + "</trackindex><clipindex>" + n(pa) + "</clipindex><groupindex>1</groupindex></link>";
    }
    append_all(out, "\n          <clipitem id=\"", item_id, "\"><masterclipid>masterclip-", master, "</masterclipid><name>",
               item_name, "</name>", label, "<enabled>TRUE</enabled><duration>", Decimal(d), "</duration>", rate_q,
               "<start>", Decimal(e.start), "</start><end>", Decimal(e.start + e.length), "</end><in>", Decimal(e.in),
               "</in><out>", Decimal(e.out), "</out><file id=\"file-", master, "\"/>", source_track, filter, links,
               "</clipitem>");
  };

  std::string video_text;
  video_text.reserve(entries.size() * 1024);
  // An empty list still writes its track, since dropping it would shift the track indices in the
  // links.
  for (const auto& list : video) {  // xmeml_video_track
    video_text += "\n        <track>";
    for (size_t i : list) clip_item(video_text, i, prefix + "v-" + n(i), "");
    video_text += "\n        </track>";
  }
  std::string audio_text;
  if (c > 0) {
    audio_text.reserve(entries.size() * c * 768);
    audio_text.append("\n      ").append(kAudioFormat);
    for (size_t g = 0; g < groups.size(); ++g) {
      // Runs through group and then channel, the order the c * g + a track numbers assume, and
      // writes a track even when no entry has that channel.
      for (size_t a = 1; a <= c; ++a) {
        audio_text += "\n        <track>";
        for (size_t i : groups[g]) {
          // Skips the same entries that the channel index left uncounted, so an item's place on
          // the track matches its link.
          if (source_channels(ctx, entries[i].source) < a) continue;
          clip_item(audio_text, i, prefix + "a" + n(a) + "-" + n(i),
                    "<sourcetrack><mediatype>audio</mediatype><trackindex>" + n(a) + "</trackindex></sourcetrack>");
        }
        audio_text += "\n        </track>";
      }
    }
    audio_text += "\n      </audio>";
  }
  auto [width, height] = sequence_frame_size(ctx.moments);
  std::string out;
  out.reserve(video_text.size() + audio_text.size() + 512);
  out += "  <sequence id=\"" + id + "\"><name>" + name + "</name><duration>" + n(layout.total) + "</duration>\n";
  out += "    " + rate_q + "\n";
  out += "    <media>\n";
  out += "      <video><format><samplecharacteristics>" + rate_q + "\n";
  out += "        <width>" + n(width) + "</width><height>" + n(height) + "</height><pixelaspectratio>square</pixelaspectratio>\n";
  out.append("      </samplecharacteristics></format>").append(video_text).append("\n");
  out.append("      </video>").append(audio_text).append("\n");
  out += "    </media>\n";
  out += "  </sequence>\n";
  return out;
}

// Builds the stringout as xmeml and as FCPXML. The context starts with empty facts and an empty
// pick tree, and both must be filled before any bins or sequences are written from it.
FullClipsFiles full_clips_and_selects_files(const std::vector<MomentResult>& moments, const StandardRate& conform,
                                            const std::string& project_name, const MediaFactsProvider& provider,
                                            const std::string& xmeml_main_path) {
  SourceGroups sources = group_moments_by_source(moments);
  StringoutContext ctx{moments, sources, {}, conform, portable_paths_enabled(), {}, assign_time_groups(moments)};
  // Filled in source group order, one call per group, so that a group's index also finds its
  // facts.
  for (const auto& group : sources.groups) ctx.facts.push_back(provider(group.source));
  for (size_t i = 0; i < moments.size(); ++i) {
    BinNode* node = &ctx.pick_tree.folder(moments[i].relative_dir);
    // Picks are filed by folder, then by time group with a number of at least two digits, so group
    // 3 is "Time Group 03".
    node->children[fmt::format("Time Group {:02}", ctx.time_groups[i])].items.push_back(i);
  }
  std::string project = xml_escape(sanitize_file_name(project_name));
  std::string suffix = tier_suffix();
  FolderGrouping grouping = group_clips_by_folder(moments);
  std::optional<XmemlSequenceDoc> main;
  if (grouping.master) {
    StringoutLayout layout = layout_all_sources(moments, sources, conform);
    main = XmemlSequenceDoc{std::nullopt, full_clips_bins_xmeml(ctx, &layout),
                            full_clips_sequence_xmeml(ctx, "sequence-1", project + " Full Clips + Selects" + suffix, layout, "")};
  }
  std::vector<XmemlSequenceDoc> folders;
  for (size_t g = 0; g < grouping.groups.size(); ++g) {
    const FolderGroup& group = grouping.groups[g];
    std::string number = n(static_cast<int64_t>(g) + 1);
    // Entries are laid out afresh for the folder's own sources, so its positions do not depend on
    // the master's layout.
    StringoutLayout layout = layout_full_clips(moments, sources, folder_sources(group, sources, moments), conform);
    std::string name = project + " - " + xml_escape(group.name) + " Full Clips + Selects" + suffix;
    folders.push_back(XmemlSequenceDoc{group.name, full_clips_bins_xmeml(ctx, &layout),
                                       full_clips_sequence_xmeml(ctx, "sequence-f" + number, name, layout, "f" + number + "-")});
  }
  // The null layout gives this call the bins for all sources and picks, independent of any one
  // sequence.
  XmemlProject written =
      write_xmeml_project(project, std::move(main), std::move(folders), full_clips_bins_xmeml(ctx, nullptr));
  FullClipsFiles files;
  // The combined document is held twice only when the stringout is not split per sequence.
  files.combined = std::move(written.combined);
  // Tested after the combined text has been moved out, and restored before the next call consumes
  // the project, so a split export avoids copying the large text.
  if (!xmeml_files_per_sequence(xmeml_main_path, written)) written.combined = files.combined;
  files.xmeml = xmeml_file_name(xmeml_main_path, std::move(written));
  files.fcpxml = write_fcpxml(moments, conform, project_name, provider, false);
  return files;
}

}  // namespace vl
