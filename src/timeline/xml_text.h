#pragma once
// The texts every timeline writer shares: escaping, clip names, rate and timecode elements and
// file URLs.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/session_types.h"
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

// A whole number's decimal text without a heap copy, for append_all.
class Decimal {
 public:
  explicit Decimal(int64_t value) : text_(value) {}
  operator std::string_view() const { return {text_.data(), text_.size()}; }  // NOLINT

 private:
  fmt::format_int text_;
};

// Appends every piece in order; the text grows at most once for them all.
template <class... Parts>
void append_all(std::string& out, const Parts&... parts) {
  const std::string_view pieces[] = {std::string_view(parts)...};
  size_t size = out.size();
  for (std::string_view piece : pieces) size += piece.size();
  if (size > out.capacity()) out.reserve(std::max(size, out.capacity() * 2));
  for (std::string_view piece : pieces) out.append(piece);
}

}  // namespace vl
