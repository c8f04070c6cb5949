#pragma once
// The texts every timeline writer shares: escaping, clip names, rate and timecode elements and
// file URLs.
#include <string>
#include <string_view>

#include "sessions/session_types.h"
#include "timeline/media_facts.h"
#include "timeline/rates.h"

namespace vl {

// Drops the control characters XML cannot hold (tab, line feed and return stay), U+007F–U+009F,
// U+FFFE and U+FFFF; then escapes & < > " '.
std::string xml_escape(std::string_view text);
// "IMG_0042.MOV (B) [MEDIUM]": clip, moment in brackets, grade unless confident. Not escaped.
std::string xml_clip_name(const MomentResult& moment);
// <rate><timebase>…</timebase><ntsc>TRUE|FALSE</ntsc></rate>
std::string xmeml_rate(const StandardRate& rate);
// The <timecode> element of a source's start at the rate written for its master clip.
std::string xmeml_timecode(const MediaFacts& facts, const StandardRate& rate);
// The file URL of a source (portable: "file://localhost/…").
std::string xmeml_pathurl(const std::string& path, bool portable);

}  // namespace vl
