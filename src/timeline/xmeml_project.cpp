#include "timeline/xmeml_project.h"

#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/utf8.h"
#include "jobfiles/cloud.h"
#include "jobfiles/unicode_text.h"
#include "timeline/xml_text.h"

namespace vl {

namespace {

std::string master_file_name(const std::string& path) {
  std::filesystem::path p(path);
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) name = path;
  return xml_escape(name);
}

std::string audio_description(const MediaFacts& facts) {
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
  std::string r = xmeml_rate(rate);
  out += indent + "<clip id=\"" + id + "\"><masterclipid>" + id + "</masterclipid><name>" + name + "</name>" + label +
         "<duration>" + n(d) + "</duration>" + r + "<in>" + n(in) + "</in><out>" + n(clip_out) + "</out>\n";
  out += indent + "  <media><video><track><clipitem id=\"" + item_id + "\"><masterclipid>" + id +
         "</masterclipid><name>" + name + "</name><duration>" + n(d) + "</duration>" + r + "<in>" + n(in) +
         "</in><out>" + n(clip_out) + "</out><file id=\"" + file_id + "\"><name>" + master_file_name(moment.file) +
         "</name><pathurl>" + path_url + "</pathurl>" + r + "<duration>" + n(d) + "</duration>" +
         xmeml_timecode(facts, rate) + "<media><video><samplecharacteristics>" + r + "<width>" + n(moment.width) +
         "</width><height>" + n(moment.height) + "</height></samplecharacteristics></video>" +
         audio_description(facts) + "</media></file></clipitem></track></video></media>\n";
  out += indent + "</clip>\n";
}

// Folder name for a file: unsafe characters become "-", trimmed, no leading dots.
std::string clean_file_folder(std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    size_t start = i;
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
  trimmed = trim_unicode_space(trimmed);
  return trimmed.empty() ? std::string("Untitled folder") : std::string(trimmed);
}

std::string cut_and_trim_end(std::string_view text, size_t max_bytes) {
  std::string_view cut = cut_utf8(text, max_bytes);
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
  int64_t d = frames_at(moment.src_duration, rate);
  int64_t out = std::max<int64_t>(1, std::min(std::max<int64_t>(1, sat_sub(d, 2)), frames_at(moment.out, rate)));
  int64_t in = std::min(frames_at(moment.in, rate), out - 1);
  return {in, out};
}

std::string xmeml_bin(const std::string& name, const BinNode& node, int depth, const MasterClipWriter& writer) {
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  std::string inner(static_cast<size_t>(depth + 1) * 2, ' ');
  std::string out = indent + "<bin><name>" + xml_escape(name) + "</name><children>\n";
  for (size_t index : node.items) writer(out, index, inner);
  for (const auto& [child_name, child] : node.children) out += xmeml_bin(child_name, child, depth + 1, writer);
  out += indent + "</children></bin>\n";
  return out;
}

void master_clip_xmeml(std::string& out, const StringoutContext& ctx, size_t source, const std::string& indent) {
  const SourceGroup& group = ctx.sources.groups[source];
  const MomentResult& first = ctx.moments[group.first];
  StandardRate rate = source_rate(first.src_fps);
  int64_t d = frames_at(first.src_duration, rate);
  int64_t clip_out = std::max<int64_t>(1, sat_sub(d, 2));
  std::string id = "masterclip-" + n(group.number);
  master_clip_two_line(out, id, xml_escape(first.clip), "", d, rate, 0, clip_out, "master-item-" + n(group.number),
                       "file-" + n(group.number), first, xml_escape(xmeml_pathurl(first.file, ctx.portable)),
                       ctx.facts[source], indent);
}

void master_clip_xmeml_p(std::string& out, const StringoutContext& ctx, size_t moment, const std::string& indent) {
  const MomentResult& m = ctx.moments[moment];
  size_t source = ctx.sources.by_source.at(m.file);
  StandardRate rate = source_rate(m.src_fps);
  int64_t d = frames_at(m.src_duration, rate);
  auto [in, clip_out] = selects_source_window(m, rate);
  std::string k = n(static_cast<int64_t>(moment) + 1);
  master_clip_two_line(out, "masterclip-p" + k, xml_escape(xml_clip_name(m)), extra_label(m), d, rate, in, clip_out,
                       "master-item-p" + k, "file-p" + k, m, xml_escape(xmeml_pathurl(m.file, ctx.portable)),
                       ctx.facts[source], indent);
}

void conformed_media_xmeml(std::string& out, const std::vector<MomentResult>& moments,
                           const std::vector<MediaFacts>& facts, size_t moment, const std::string& indent) {
  const MomentResult& m = moments[moment];
  StandardRate rate = source_rate(m.src_fps);
  std::string r = xmeml_rate(rate);
  int64_t d = frames_at(m.src_duration, rate);
  auto [in, clip_out] = selects_source_window(m, rate);
  std::string id = n(static_cast<int64_t>(moment) + 1);
  std::string name = xml_escape(xml_clip_name(m));
  std::string url = xml_escape(xmeml_pathurl(m.file, portable_paths_enabled()));
  out += indent + "<clip id=\"masterclip-" + id + "\"><masterclipid>masterclip-" + id + "</masterclipid><name>" + name +
         "</name>\n";
  out += indent + "  <duration>" + n(d) + "</duration>" + r + "<in>" + n(in) + "</in><out>" + n(clip_out) + "</out>\n";
  out += indent + "  <media><video><track><clipitem id=\"master-item-" + id + "\"><masterclipid>masterclip-" + id +
         "</masterclipid>\n";
  out += indent + "    <name>" + name + "</name><duration>" + n(d) + "</duration>" + r + "\n";
  out += indent + "    <in>" + n(in) + "</in><out>" + n(clip_out) + "</out><file id=\"file-" + id + "\"><name>" +
         master_file_name(m.file) + "</name><pathurl>" + url + "</pathurl>\n";
  out += indent + "      " + r + "<duration>" + n(d) + "</duration>" + xmeml_timecode(facts[moment], rate) + "\n";
  out += indent + "      <media><video><samplecharacteristics>" + r + "\n";
  out += indent + "        <width>" + n(m.width) + "</width><height>" + n(m.height) +
         "</height></samplecharacteristics></video>" + audio_description(facts[moment]) + "</media>\n";
  out += indent + "    </file></clipitem></track></video></media>\n";
  out += indent + "</clip>\n";
}

std::string conformed_media_bins(const std::vector<MomentResult>& moments, const std::vector<MediaFacts>& facts,
                                 const std::vector<int>& time_groups, const std::vector<size_t>* indices) {
  BinNode root;
  auto add = [&](size_t i) {
    BinNode* node = &root;
    const std::string& dir = moments[i].relative_dir;
    size_t start = 0;
    while (start <= dir.size()) {
      size_t slash = dir.find('/', start);
      if (slash == std::string::npos) slash = dir.size();
      if (slash > start) node = &node->children[dir.substr(start, slash - start)];
      start = slash + 1;
    }
    char group[32];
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
  for (const auto& [name, child] : root.children) out += xmeml_bin(name, child, 3, writer);
  return out;
}

XmemlProject write_xmeml_project(const std::string& project, const std::optional<XmemlSequenceDoc>& main,
                                 const std::vector<XmemlSequenceDoc>& folders, const std::string& children) {
  auto document = [&](const std::string& kids, const std::string& sequences) {
    std::string doc;
    doc.reserve(kids.size() + sequences.size() + 256);
    doc += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    doc += "<!DOCTYPE xmeml>\n";
    doc += "<xmeml version=\"4\"><project><name>" + project + "</name><children>\n";
    doc += kids;
    doc += "\n";
    doc += sequences;
    doc += "</children></project></xmeml>\n";
    return doc;
  };
  std::string s;
  if (main) s += main->sequence;
  if (!folders.empty()) {
    s += "  <bin><name>By folder</name><children>\n";
    for (const auto& folder : folders) s += folder.sequence;
    s += "  </children></bin>\n";
  }
  XmemlProject out;
  out.combined = document(children, s);
  if ((main ? 1 : 0) + folders.size() >= 2) {
    if (main) out.per_sequence.emplace_back(std::nullopt, document(main->children, main->sequence));
    for (const auto& folder : folders) out.per_sequence.emplace_back(folder.folder, document(folder.children, folder.sequence));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> xmeml_file_name(const std::string& main_path,
                                                                 const XmemlProject& project) {
  std::filesystem::path main(main_path);
  std::string stem = main.stem().string();
  if (project.per_sequence.empty() || !main.has_parent_path() || !main.has_filename() || !is_valid_utf8(stem)) {
    return {{main_path, project.combined}};
  }
  std::filesystem::path folder = main.parent_path();
  std::vector<std::pair<std::string, std::string>> files;
  std::set<std::string> taken;
  const size_t b = std::max<int64_t>(1, 248 - static_cast<int64_t>(stem.size()));
  for (const auto& [name, doc] : project.per_sequence) {
    std::string file_name;
    if (!name) {
      file_name = stem + ".xml";
    } else {
      std::string cleaned = clean_file_folder(*name);
      std::string f = cut_and_trim_end(cleaned, b);
      file_name = stem + " - " + f + ".xml";
      for (int counter = 2; f.empty() || taken.count(full_lowercase(file_name)) != 0; ++counter) {
        std::string suffix = " (" + std::to_string(counter) + ")";
        f = cut_and_trim_end(cleaned, b > suffix.size() ? b - suffix.size() : 0) + suffix;
        file_name = stem + " - " + f + ".xml";
      }
    }
    taken.insert(full_lowercase(file_name));
    files.emplace_back((folder / file_name).string(), doc);
  }
  return files;
}

}  // namespace vl
