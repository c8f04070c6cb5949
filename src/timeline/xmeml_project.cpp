/*
 * Writes the bins and master clips of an FCP7 xmeml project as text and packs them with finished
 * sequences into whole documents. The clip writers append to a string the caller owns;
 * conformed_media_bins first sorts moments into a BinNode tree, which xmeml_bin walks while
 * calling a MasterClipWriter for each item. write_xmeml_project takes the resulting bin text and
 * the sequences and builds the documents, and xmeml_file_name pairs those with file paths. Ids
 * come from the source group's number or the moment's index plus one, so the order of those inputs
 * must stay fixed while a project is being written.
 */
#include "timeline/xmeml_project.h"

#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/utf8.h"
#include "jobfiles/cloud.h"
#include "core/unicode_text.h"
#include "timeline/xml_text.h"

namespace vl {

namespace {

std::string master_file_name(const std::string& path) {
  std::filesystem::path p(path);
  std::string name = p.filename().string();
  // A path ending in a slash has an empty file name, for example; the whole path then stands in.
  // The result is already escaped, so callers must not escape it again.
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) name = path;
  return xml_escape(name);
}

std::string audio_description(const MediaFacts& facts) {
  // An empty result drops the audio element altogether. The depth is written as 16 whatever the
  // source holds; only sample rate and channel count come from the facts.
  if (!facts.audio) return "";
  return "<audio><samplecharacteristics><depth>16</depth><samplerate>" + std::to_string(facts.audio->sample_rate) +
         "</samplerate></samplecharacteristics><channelcount>" + std::to_string(facts.audio->channels) +
         "</channelcount></audio>";
}

std::string n(int64_t v) { return std::to_string(v); }

// One master clip in the two-line form of the Full Clips + Selects layout.
void master_clip_two_line(std::string& out, const std::string& id, const std::string& name, const std::string& label,
                          int64_t d, const StandardRate& rate, int64_t in, int64_t clip_out, const std::string& item_id,
                          const std::string& file_id, const MomentResult& moment, const std::string& path_url,
                          const MediaFacts& facts, const std::string& indent) {
  // name, label and path_url are written as they come, so callers must pass them already escaped.
  // Duration, in and out appear twice, on the clip and on its clipitem, from the same values,
  // which keeps the two in agreement.
  const std::string r = xmeml_rate(rate);
  const Decimal duration(d), first(in), last(clip_out);
  append_all(out, indent, "<clip id=\"", id, "\"><masterclipid>", id, "</masterclipid><name>", name, "</name>", label,
             "<duration>", duration, "</duration>", r, "<in>", first, "</in><out>", last, "</out>\n");
  append_all(out, indent, "  <media><video><track><clipitem id=\"", item_id, "\"><masterclipid>", id,
             "</masterclipid><name>", name, "</name><duration>", duration, "</duration>", r, "<in>", first,
             "</in><out>", last, "</out><file id=\"", file_id, "\"><name>", master_file_name(moment.file),
             "</name><pathurl>", path_url, "</pathurl>", r, "<duration>", duration, "</duration>",
             xmeml_timecode(facts, rate), "<media><video><samplecharacteristics>", r, "<width>",
             Decimal(moment.width), "</width><height>", Decimal(moment.height),
             "</height></samplecharacteristics></video>", audio_description(facts),
             "</media></file></clipitem></track></video></media>\n");
  append_all(out, indent, "</clip>\n");
}

// Folder name for a file: unsafe characters become "-", trimmed, no leading dots.
std::string clean_file_folder(std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    size_t start = i;
    // Working by code point lets a character of several bytes be kept whole, and each unsafe one
    // becomes a single dash: "A/B: 1" turns into "A-B- 1".
    char32_t c = next_code_point(name, i);
    bool bad = c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' ||
               c == '?' || c == '\\' || c == '|' || c == '"';
    if (bad) {
      out += '-';
    } else {
      out.append(name.substr(start, i - start));
    }
  }
  std::string_view trimmed = trim_unicode_space(out);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  // Removing dots can uncover white space, hence the second trim: ".. Day 1" becomes " Day 1" and
  // then "Day 1". A name such as "..." has nothing left and gets the fallback.
  trimmed = trim_unicode_space(trimmed);
  return trimmed.empty() ? std::string("Untitled folder") : std::string(trimmed);
}

std::string cut_and_trim_end(std::string_view text, size_t max_bytes) {
  std::string_view cut = cut_utf8(text, max_bytes);
  // trimmed must be a view into cut, because the pointer difference below counts the leading white
  // space. For " ab " that is 1, plus 2 bytes of trimmed text, so the first 3 bytes are kept and
  // only the last space goes.
  std::string_view trimmed = trim_unicode_space(cut);
  // Only the end is trimmed: keep leading white space that survived the cleaning (none does).
  return std::string(cut.substr(0, static_cast<size_t>(trimmed.data() - cut.data()) + trimmed.size()));
}

}  // namespace

std::string extra_label(const MomentResult& moment) {
  if (!moment.aqua) return "";  // aqua marks an extra pick
  const char* env = std::getenv("VL_LABEL_EXTRAS");
  return env != nullptr && std::string_view(env) == "1" ? "<labels><label2>Caribbean</label2></labels>" : "";
}

std::pair<int64_t, int64_t> selects_source_window(const MomentResult& moment, const StandardRate& rate) {
  // The out point is exclusive: a moment that ends with its clip ends at the clip's last frame.
  int64_t d = frames_at(moment.src_duration, rate);
  // The window holds at least one frame: out lies between 1 and the clip's length, and in is at
  // most out - 1. With a length of 250 frames, an out of 262 becomes 250 and an in of 255 becomes
  // 249. A clip of zero frames gets an out of 1.
  int64_t out = std::max<int64_t>(1, std::min(std::max<int64_t>(1, d), frames_at(moment.out, rate)));
  int64_t in = std::min(frames_at(moment.in, rate), out - 1);
  return {in, out};
}

void xmeml_bin(std::string& out, const std::string& name, const BinNode& node, int depth,
               const MasterClipWriter& writer) {
  // Each level indents by two spaces and its items by two more: depth 3 gives 6 and 8. The node's
  // own items come before its child bins. Names are escaped here, so the tree must hold them raw.
  const size_t indent = static_cast<size_t>(depth) * 2;
  const std::string inner(indent + 2, ' ');
  out.append(indent, ' ').append("<bin><name>").append(xml_escape(name)).append("</name><children>\n");
  for (size_t index : node.items) writer(out, index, inner);
  for (const auto& [child_name, child] : node.children) xmeml_bin(out, child_name, child, depth + 1, writer);
  out.append(indent, ' ').append("</children></bin>\n");
}

void master_clip_xmeml(std::string& out, const StringoutContext& ctx, size_t source, const std::string& indent) {
  // One master stands for a whole source group and runs from frame 0 to the clip's end. Name,
  // rate, length and frame size come from the group's first moment, so the group's moments are
  // expected to agree on them.
  const SourceGroup& group = ctx.sources.groups[source];
  const MomentResult& first = ctx.moments[group.first];
  StandardRate rate = source_rate(first.src_fps);
  int64_t d = frames_at(first.src_duration, rate);
  // A length of zero frames still gets an out point of 1, so that in stays below out, while the
  // written duration remains 0.
  int64_t clip_out = std::max<int64_t>(1, d);
  std::string id = "masterclip-" + n(group.number);
  master_clip_two_line(out, id, xml_escape(first.clip), "", d, rate, 0, clip_out, "master-item-" + n(group.number),
                       "file-" + n(group.number), first, xml_escape(xmeml_pathurl(first.file, ctx.portable)),
                       ctx.facts[source], indent);
}

void master_clip_xmeml_p(std::string& out, const StringoutContext& ctx, size_t moment, const std::string& indent) {
  const MomentResult& m = ctx.moments[moment];
  // Facts are stored per source in this context, not per moment, so the moment's file must already
  // have its entry in by_source.
  size_t source = ctx.sources.by_source.at(m.file);
  StandardRate rate = source_rate(m.src_fps);
  int64_t d = frames_at(m.src_duration, rate);
  auto [in, clip_out] = selects_source_window(m, rate);
  // The number is the moment's index plus one, and the "p" keeps these ids apart from those of
  // master_clip_xmeml: moment 0 is "masterclip-p1", source group 1 is "masterclip-1".
  std::string k = n(static_cast<int64_t>(moment) + 1);
  master_clip_two_line(out, "masterclip-p" + k, xml_escape(xml_clip_name(m)), extra_label(m), d, rate, in, clip_out,
                       "master-item-p" + k, "file-p" + k, m, xml_escape(xmeml_pathurl(m.file, ctx.portable)),
                       ctx.facts[source], indent);
}

void conformed_media_xmeml(std::string& out, const std::vector<MomentResult>& moments,
                           const std::vector<MediaFacts>& facts, size_t moment, const std::string& indent) {
  const MomentResult& m = moments[moment];
  StandardRate rate = source_rate(m.src_fps);
  const std::string r = xmeml_rate(rate);
  auto [in, clip_out] = selects_source_window(m, rate);
  // Here id counts moments, and facts is indexed by moment as well, so both vectors must run in
  // parallel. The ids have the same form as those of master_clip_xmeml, so clips of both kinds
  // would clash in one document. Two moments of one source file still get separate file ids.
  const Decimal d(frames_at(m.src_duration, rate)), id(static_cast<int64_t>(moment) + 1), first(in), last(clip_out);
  const std::string name = xml_escape(xml_clip_name(m));
  const std::string url = xml_escape(xmeml_pathurl(m.file, portable_paths_enabled()));
  append_all(out, indent, "<clip id=\"masterclip-", id, "\"><masterclipid>masterclip-", id, "</masterclipid><name>",
             name, "</name>\n");
  append_all(out, indent, "  <duration>", d, "</duration>", r, "<in>", first, "</in><out>", last, "</out>\n");
  append_all(out, indent, "  <media><video><track><clipitem id=\"master-item-", id, "\"><masterclipid>masterclip-", id,
             "</masterclipid>\n");
  append_all(out, indent, "    <name>", name, "</name><duration>", d, "</duration>", r, "\n");
  append_all(out, indent, "    <in>", first, "</in><out>", last, "</out><file id=\"file-", id, "\"><name>",
             master_file_name(m.file), "</name><pathurl>", url, "</pathurl>\n");
  append_all(out, indent, "      ", r, "<duration>", d, "</duration>", xmeml_timecode(facts[moment], rate), "\n");
  append_all(out, indent, "      <media><video><samplecharacteristics>", r, "\n");
  append_all(out, indent, "        <width>", Decimal(m.width), "</width><height>", Decimal(m.height),
             "</height></samplecharacteristics></video>", audio_description(facts[moment]), "</media>\n");
  append_all(out, indent, "    </file></clipitem></track></video></media>\n");
  append_all(out, indent, "</clip>\n");
}

std::string conformed_media_bins(const std::vector<MomentResult>& moments, const std::vector<MediaFacts>& facts,
                                 const std::vector<int>& time_groups, const std::vector<size_t>* indices) {
  BinNode root;
  auto add = [&](size_t i) {
    // The index stored is the one into the full moments list, even when only a subset is asked
    // for. Facts and time_groups are therefore looked up correctly, and a clip keeps its id: index
    // 4 is "masterclip-5" in a subset too.
    BinNode* node = &root.folder(moments[i].relative_dir);
    char group[32];
    // The padding to two digits makes the names sort in number order up to 99: "Time Group 02"
    // comes before "Time Group 10".
    std::snprintf(group, sizeof group, "Time Group %02d", time_groups[i]);
    node->children[group].items.push_back(i);
  };
  if (indices != nullptr) {
    for (size_t i : *indices) add(i);
  } else {
    for (size_t i = 0; i < moments.size(); ++i) add(i);
  }
  MasterClipWriter writer = [&](std::string& out, size_t index, const std::string& indent) {
    conformed_media_xmeml(out, moments, facts, index, indent);
  };
  std::string out;
  // An estimate of 2048 bytes per clip that saves repeated growth; longer text still fits, as the
  // string grows by itself.
  out.reserve((indices != nullptr ? indices->size() : moments.size()) * 2048);
  // The root gets no bin of its own. It holds no items either, since add puts every index into a
  // Time Group child.
  for (const auto& [name, child] : root.children) xmeml_bin(out, name, child, 3, writer);
  return out;
}

XmemlProject write_xmeml_project(const std::string& project, std::optional<XmemlSequenceDoc> main,
                                 std::vector<XmemlSequenceDoc> folders, std::string children) {
  // Each document is sized first and written once: these texts run to hundreds of megabytes.
  static constexpr std::string_view kFolderBinOpen = "  <bin><name>By folder</name><children>\n";
  static constexpr std::string_view kFolderBinClose = "  </children></bin>\n";
  // project goes into the head unchanged, so it must arrive escaped.
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"4\"><project><name>" +
                           project + "</name><children>\n";
  static constexpr std::string_view kTail = "</children></project></xmeml>\n";
  auto document = [&](const std::string& kids, auto&& add_sequences, size_t sequences_size) {
    std::string doc;
    // The sum matches the pieces appended below, the 1 being the line feed after kids, so the text
    // is not copied again while it grows. Anything added to the document has to be counted here or
    // in sequences_size.
    doc.reserve(head.size() + kids.size() + 1 + sequences_size + kTail.size());
    doc += head;
    doc += kids;
    doc += '\n';
    add_sequences(doc);
    doc += kTail;
    return doc;
  };
  size_t all_size = main ? main->sequence.size() : 0;
  if (!folders.empty()) {
    // The folder bin is counted under the same condition as it is written in the lambda below; the
    // two must change together.
    all_size += kFolderBinOpen.size() + kFolderBinClose.size();
    for (const auto& folder : folders) all_size += folder.sequence.size();
  }
  XmemlProject out;
  out.combined = document(
      children,
      [&](std::string& doc) {
        if (main) doc += main->sequence;
        if (!folders.empty()) {
          doc += kFolderBinOpen;
          for (const auto& folder : folders) doc += folder.sequence;
          doc += kFolderBinClose;
        }
      },
      all_size);
  // Swapping with an empty temporary gives the memory back at once, where clear() may keep it.
  std::string().swap(children);
  // Each part is let go once its own document holds it, so the parts and the documents are
  // never all alive at once.
  if ((main ? 1 : 0) + folders.size() >= 2) {
    auto single = [&](XmemlSequenceDoc& one) {
      std::string doc = document(one.children, [&](std::string& d) { d += one.sequence; }, one.sequence.size());
      // The folder name is carried over because the loop below still needs it as the key of the
      // finished document.
      one = XmemlSequenceDoc{one.folder, {}, {}};
      return doc;
    };
    // The missing name marks the main sequence; xmeml_file_name gives it the plain stem. Being
    // added first, it also claims that name before the folders are handled.
    if (main) out.per_sequence.emplace_back(std::nullopt, single(*main));
    for (auto& folder : folders) {
      std::string doc = single(folder);
      out.per_sequence.emplace_back(std::move(folder.folder), std::move(doc));
    }
  }
  return out;
}

bool xmeml_files_per_sequence(const std::string& main_path, const XmemlProject& project) {
  // A bare "cut.xml" has no parent path and so does not split, even with several sequences.
  std::filesystem::path main(main_path);
  return !project.per_sequence.empty() && main.has_parent_path() && main.has_filename() &&
         is_valid_utf8(main.stem().string());
}

std::vector<std::pair<std::string, std::string>> xmeml_file_name(const std::string& main_path,
                                                                 XmemlProject project) {
  std::filesystem::path main(main_path);
  std::string stem = main.stem().string();
  // Without a split the combined text goes to main_path as it is. With one, only the per-sequence
  // documents are returned.
  if (!xmeml_files_per_sequence(main_path, project)) return {{main_path, std::move(project.combined)}};
  std::filesystem::path folder = main.parent_path();
  std::vector<std::pair<std::string, std::string>> files;
  std::set<std::string> taken;
  // Keeps the file name within 255 bytes: stem, " - " (3), folder part and ".xml" (4). A stem of
  // 20 bytes leaves 228, and 20 + 3 + 228 + 4 is 255. The subtraction is signed so that a stem
  // beyond 248 bytes gives 1 and does not wrap around.
  const size_t b = std::max<int64_t>(1, 248 - static_cast<int64_t>(stem.size()));
  for (auto& [name, doc] : project.per_sequence) {
    std::string file_name;
    if (!name) {
      file_name = stem + ".xml";
    } else {
      std::string cleaned = clean_file_folder(*name);
      std::string f = cut_and_trim_end(cleaned, b);
      file_name = stem + " - " + f + ".xml";
      // Names are compared in lower case, since "Day 1" and "day 1" are one file on a volume that
      // ignores case; the second becomes "day 1 (2)". An empty part, left when the cut keeps
      // nothing, is numbered as well.
      for (int counter = 2; f.empty() || taken.count(full_lowercase(file_name)) != 0; ++counter) {
        std::string suffix = " (" + std::to_string(counter) + ")";
        // Each try cuts the cleaned name afresh, so suffixes do not pile up, and shortens it by
        // the suffix to stay within b: with b at 228, " (2)" leaves 224 bytes. If the suffix alone
        // fills b, it becomes the whole folder part.
        f = cut_and_trim_end(cleaned, b > suffix.size() ? b - suffix.size() : 0) + suffix;
        file_name = stem + " - " + f + ".xml";
      }
    }
    taken.insert(full_lowercase(file_name));
    files.emplace_back((folder / file_name).string(), std::move(doc));
  }
  return files;
}

}  // namespace vl
