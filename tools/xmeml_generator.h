/*
 * Builds a synthetic xmeml project as one in-memory string by plain concatenation, with no XML
 * library and no file access. Output runs in document order: header, a bin of master clips, then
 * one sequence whose single track is filled until the size target is met. The clip items refer
 * back to the master clips and their files by id, so both parts must number sources the same way.
 * The same arguments give the same text.
 */
#pragma once
// A Premiere-style FCP7 xmeml document of a given size, for the import benchmark: master clips
// for `sources` files under `media_dir` (named src000.mov …), then one sequence whose video
// tracks hold clip items over them (with names, rates, links, a Time Remap filter on every
// tenth item and the padding Premiere writes) until the text reaches `target_bytes`.
#include <cstddef>
#include <string>

namespace vltools {

// Zero-pads the index to three digits: 7 gives src007.mov and 1234 gives src1234.mov. The size
// test matters because 3 - n.size() is unsigned and would wrap to a huge count for four or more
// digits.
inline std::string source_name(size_t i) {
  std::string n = std::to_string(i);
  return "src" + std::string(n.size() < 3 ? 3 - n.size() : 0, '0') + n + ".mov";
}

inline std::string generate_xmeml(const std::string& media_dir, size_t sources, size_t target_bytes,
                                  size_t* clip_items = nullptr) {
  std::string out;
  // The extra 64 KiB leaves room for the last item to run past target_bytes without a
  // reallocation.
  out.reserve(target_bytes + 65536);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"4\">\n<project>\n"
         "\t<name>Bench</name>\n\t<children>\n\t\t<bin>\n\t\t\t<name>Media</name>\n\t\t\t<children>\n";
  for (size_t s = 0; s < sources; ++s) {
    // Ids count from 1 while file names count from 0, so masterclip-1 and file-1 belong to
    // src000.mov.
    const std::string id = std::to_string(s + 1);
    out += "\t\t\t\t<clip id=\"masterclip-" + id + "\" explodedTracks=\"true\">\n\t\t\t\t\t<name>" + source_name(s) +
           "</name>\n\t\t\t\t\t<duration>600</duration>\n\t\t\t\t\t<rate>\n\t\t\t\t\t\t<timebase>60</timebase>\n"
           "\t\t\t\t\t\t<ntsc>TRUE</ntsc>\n\t\t\t\t\t</rate>\n\t\t\t\t\t<media>\n\t\t\t\t\t\t<video>\n"
           "\t\t\t\t\t\t\t<track>\n\t\t\t\t\t\t\t\t<clipitem id=\"masterclip-item-" + id + "\">\n"
           "\t\t\t\t\t\t\t\t\t<file id=\"file-" + id + "\">\n\t\t\t\t\t\t\t\t\t\t<name>" + source_name(s) +
           "</name>\n\t\t\t\t\t\t\t\t\t\t<pathurl>file://localhost" + media_dir + "/" + source_name(s) +
           "</pathurl>\n\t\t\t\t\t\t\t\t\t\t<duration>600</duration>\n\t\t\t\t\t\t\t\t\t\t<media>\n"
           "\t\t\t\t\t\t\t\t\t\t\t<video>\n\t\t\t\t\t\t\t\t\t\t\t\t<samplecharacteristics>\n"
           "\t\t\t\t\t\t\t\t\t\t\t\t\t<width>1920</width>\n\t\t\t\t\t\t\t\t\t\t\t\t\t<height>1080</height>\n"
           "\t\t\t\t\t\t\t\t\t\t\t\t</samplecharacteristics>\n\t\t\t\t\t\t\t\t\t\t\t</video>\n"
           "\t\t\t\t\t\t\t\t\t\t</media>\n\t\t\t\t\t\t\t\t\t</file>\n\t\t\t\t\t\t\t\t</clipitem>\n"
           "\t\t\t\t\t\t\t</track>\n\t\t\t\t\t\t</video>\n\t\t\t\t\t</media>\n\t\t\t\t</clip>\n";
  }
  // Leaves the track element open for the loop below; its end tag is in closing.
  out += "\t\t\t</children>\n\t\t</bin>\n\t\t<sequence id=\"sequence-1\">\n\t\t\t<name>Bench &amp; Cut</name>\n"
         "\t\t\t<rate>\n\t\t\t\t<timebase>24</timebase>\n\t\t\t\t<ntsc>TRUE</ntsc>\n\t\t\t</rate>\n"
         "\t\t\t<media>\n\t\t\t\t<video>\n\t\t\t\t\t<track>\n";
  // Built before the loop because its length counts towards the target.
  const std::string closing = "\t\t\t\t\t</track>\n\t\t\t\t</video>\n\t\t\t</media>\n\t\t</sequence>\n\t</children>\n"
                              "</project>\n</xmeml>\n";
  size_t items = 0;
  // The size is tested before each item, so the result is never shorter than target_bytes and an
  // item is never cut short. If the master clips alone reach the target, the track stays empty.
  while (out.size() + closing.size() < target_bytes) {
    const size_t s = items % sources;
    const std::string id = std::to_string(s + 1);
    // Items sit end to end, 120 frames each: item 3 runs from 360 to 480. The in point cycles
    // through 0 to 60 in steps of 10, so item 9 has in 20 and out 140, and out never passes 180 of
    // the 600 frames.
    const std::string start = std::to_string(items * 120);
    out += "\t\t\t\t\t\t<clipitem id=\"clipitem-" + std::to_string(items + 1) + "\">\n"
           "\t\t\t\t\t\t\t<masterclipid>masterclip-" + id + "</masterclipid>\n\t\t\t\t\t\t\t<name>" + source_name(s) +
           "</name>\n\t\t\t\t\t\t\t<enabled>TRUE</enabled>\n\t\t\t\t\t\t\t<duration>600</duration>\n"
           "\t\t\t\t\t\t\t<rate>\n\t\t\t\t\t\t\t\t<timebase>24</timebase>\n\t\t\t\t\t\t\t\t<ntsc>TRUE</ntsc>\n"
           "\t\t\t\t\t\t\t</rate>\n\t\t\t\t\t\t\t<start>" + start + "</start>\n\t\t\t\t\t\t\t<end>" +
           std::to_string(items * 120 + 120) + "</end>\n\t\t\t\t\t\t\t<in>" + std::to_string(items % 7 * 10) +
           "</in>\n\t\t\t\t\t\t\t<out>" + std::to_string(items % 7 * 10 + 120) + "</out>\n"
           "\t\t\t\t\t\t\t<alphatype>none</alphatype>\n\t\t\t\t\t\t\t<pixelaspectratio>square</pixelaspectratio>\n"
           "\t\t\t\t\t\t\t<anamorphic>FALSE</anamorphic>\n\t\t\t\t\t\t\t<file id=\"file-" + id + "\"/>\n";
    // True for items 0, 10, 20, so even a one-item document has this filter.
    if (items % 10 == 0) {
      out += "\t\t\t\t\t\t\t<filter>\n\t\t\t\t\t\t\t\t<effect>\n\t\t\t\t\t\t\t\t\t<name>Time Remap</name>\n"
             "\t\t\t\t\t\t\t\t\t<effectid>timeremap</effectid>\n\t\t\t\t\t\t\t\t\t<effectcategory>motion</effectcategory>\n"
             "\t\t\t\t\t\t\t\t\t<effecttype>motion</effecttype>\n\t\t\t\t\t\t\t\t\t<mediatype>video</mediatype>\n"
             "\t\t\t\t\t\t\t\t\t<parameter authoringApp=\"PremierePro\">\n"
             "\t\t\t\t\t\t\t\t\t\t<parameterid>speed</parameterid>\n\t\t\t\t\t\t\t\t\t\t<name>speed</name>\n"
             "\t\t\t\t\t\t\t\t\t\t<valuemin>-100000</valuemin>\n\t\t\t\t\t\t\t\t\t\t<valuemax>100000</valuemax>\n"
             "\t\t\t\t\t\t\t\t\t\t<value>100</value>\n\t\t\t\t\t\t\t\t\t</parameter>\n"
             "\t\t\t\t\t\t\t\t</effect>\n\t\t\t\t\t\t\t</filter>\n";
    }
    // These five filters go on every item and differ only in name and effectid.
    for (const char* kind : {"Basic Motion", "Crop", "Opacity", "Lumetri Color", "Gaussian Blur"}) {
      out += "\t\t\t\t\t\t\t<filter>\n\t\t\t\t\t\t\t\t<effect>\n\t\t\t\t\t\t\t\t\t<name>" + std::string(kind) +
             "</name>\n\t\t\t\t\t\t\t\t\t<effectid>" + std::string(kind) +
             "</effectid>\n\t\t\t\t\t\t\t\t\t<effectcategory>motion</effectcategory>\n"
             "\t\t\t\t\t\t\t\t\t<parameter authoringApp=\"PremierePro\">\n"
             "\t\t\t\t\t\t\t\t\t\t<parameterid>scale</parameterid>\n\t\t\t\t\t\t\t\t\t\t<name>Scale</name>\n"
             "\t\t\t\t\t\t\t\t\t\t<valuemin>0</valuemin>\n\t\t\t\t\t\t\t\t\t\t<valuemax>1000</valuemax>\n"
             "\t\t\t\t\t\t\t\t\t\t<value>100</value>\n\t\t\t\t\t\t\t\t\t</parameter>\n"
             "\t\t\t\t\t\t\t\t</effect>\n\t\t\t\t\t\t\t</filter>\n";
    }
    // Each item links to itself. clipindex equals its 1-based place in the track, which holds
    // because there is only one track.
    out += "\t\t\t\t\t\t\t<link>\n\t\t\t\t\t\t\t\t<linkclipref>clipitem-" + std::to_string(items + 1) +
           "</linkclipref>\n\t\t\t\t\t\t\t\t<mediatype>video</mediatype>\n\t\t\t\t\t\t\t\t<trackindex>1</trackindex>\n"
           "\t\t\t\t\t\t\t\t<clipindex>" + std::to_string(items + 1) + "</clipindex>\n\t\t\t\t\t\t\t</link>\n"
           "\t\t\t\t\t\t\t<labels>\n\t\t\t\t\t\t\t\t<label2>Iris</label2>\n\t\t\t\t\t\t\t</labels>\n"
           "\t\t\t\t\t\t</clipitem>\n";
    ++items;
  }
  out += closing;
  // items was raised after each finished item, so here it is the exact count written.
  if (clip_items != nullptr) *clip_items = items;
  return out;
}

}  // namespace vltools
