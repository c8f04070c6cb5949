/*
 * Finds a source file's start timecode, drop-frame flag and usable audio by running the probe
 * program and reading its JSON. A lookup builds a key from path, size and modification time,
 * checks the process-wide cache, and on a miss runs the probe outside the lock and stores the
 * outcome. When the timecode came from an rtmd stream and shows no drop-frame sign, the file's own
 * bytes are read for the flag; a yes marks the JSON and derives the record a second time. A failed
 * probe gives the empty record, which is cached like any other.
 */
#include "timeline/media_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/utf8.h"
#include "core/media_tool.h"
#include "mediatools/sidecar.h"
#include "timeline/rates.h"
#include "core/json_text.h"

namespace vl {

namespace {

using nlohmann::json;

constexpr size_t kProbeStdoutCap = 1 << 20;
constexpr size_t kRtmdRegion = 1048576;
// The two characters right after this text are read by rtmd_region as the hex digits of one byte.
constexpr std::string_view kLtcMarker = "<LtcChange frameCount=\"0\" value=\"";

// Guards cache(). It is held for the lookup and for the store but not while the probe runs, so a
// slow probe does not hold up other files. Two threads that miss on the same key may both probe,
// and the later store wins.
std::mutex g_cache_mutex;
std::map<MediaFactsKey, MediaFacts>& cache() {
  static std::map<MediaFactsKey, MediaFacts> entries;
  return entries;
}

// A file that stat cannot reach keeps size 0 and no modification time. Once the file appears its
// key differs, so the earlier entry is no longer found for it.
MediaFactsKey key_of(const std::string& path) {
  MediaFactsKey key;
  key.path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    key.size = static_cast<uint64_t>(st.st_size);
    key.mtime = std::pair<int64_t, int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }
  return key;
}

bool is_string_equal(const json& object, const char* member, std::string_view value) {
  auto it = object.find(member);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// A missing codec_name still counts as usable, but one that is present must be a non-empty string
// other than "none". A stream tagged "apac" is refused before its codec name is looked at.
bool usable_audio(const json& stream) {
  if (!stream.is_object() || !is_string_equal(stream, "codec_type", "audio")) return false;
  if (is_string_equal(stream, "codec_tag_string", "apac")) return false;
  auto name = stream.find("codec_name");
  if (name == stream.end()) return true;
  if (!name->is_string()) return false;
  const auto& text = name->get_ref<const std::string&>();
  return !text.empty() && text != "none";
}

// Takes the rate as a digit string or as an unsigned number. A missing rate, a zero, other text or
// a string beyond 32 bits gives 48000, so "44100" is kept while "44.1k" becomes 48000.
uint32_t sample_rate_of(const json& stream) {
  auto it = stream.find("sample_rate");
  uint32_t rate = 0;
  if (it == stream.end()) return 48000;
  if (it->is_string()) {
    std::string_view text = it->get_ref<const std::string&>();
    // std::from_chars does not accept a leading plus, so one is removed first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    bool digits = !text.empty();
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rate);
      if (ec != std::errc() || end != text.data() + text.size()) rate = 0;
    }
  } else if (it->is_number_unsigned()) {
    rate = static_cast<uint32_t>(it->get<uint64_t>());
  }
  return rate == 0 ? 48000 : rate;
}

// strtod needs terminated text, which a string_view does not promise, hence the copy. The number
// must fill the whole text: "25x" fails.
bool parse_double(std::string_view text, double* out) {
  std::string owned(text);
  if (owned.empty()) return false;
  char* end = nullptr;
  *out = std::strtod(owned.c_str(), &end);
  return end == owned.c_str() + owned.size();
}

// Divides the two halves of a text such as "30000/1001", which gives about 29.97. Without a video
// stream or a usable fraction the rate is taken as 25.
double video_rate(const json* video) {
  if (video == nullptr) return 25;
  auto it = video->find("r_frame_rate");
  if (it == video->end() || !it->is_string()) return 25;
  const auto& text = it->get_ref<const std::string&>();
  size_t slash = text.find('/');
  if (slash == std::string::npos) return 25;
  double num = 0, den = 0;
  // The test is written as !(den > 0) so that a NaN denominator, which strtod can return, is
  // refused along with zero and negative ones.
  if (!parse_double(std::string_view(text).substr(0, slash), &num) ||
      !parse_double(std::string_view(text).substr(slash + 1), &den) || !(den > 0)) {
    return 25;
  }
  return num / den;
}

// Returns the member whatever its type, so the caller can tell a timecode that is present but not
// a string from an absent one. The pointer leads into the given JSON and lives only as long as it
// does.
const json* tags_timecode(const json& stream) {
  if (!stream.is_object()) return nullptr;
  auto tags = stream.find("tags");
  if (tags == stream.end() || !tags->is_object()) return nullptr;
  auto tc = tags->find("timecode");
  return tc == tags->end() ? nullptr : &*tc;
}

// Needs exactly four whole numbers separated by ":", ";" or "."; anything else gives 0. At
// timebase 25, "01:00:00:10" is 3600 × 25 + 10 = 90010 frames.
int64_t timecode_to_frames(std::string_view text, const StandardRate& rate, bool drop_frame) {
  int64_t timebase = std::max<int64_t>(rate.timebase, 1);
  int64_t parts[4];
  size_t count = 0;
  size_t start = 0;
  // The index runs one past the end so that the last field is closed by the same code as the
  // others.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ':' && text[i] != ';' && text[i] != '.') continue;
    if (count == 4) return 0;
    std::string_view part = trim_unicode_space(text.substr(start, i - start));
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return 0;
    parts[count++] = value;
    start = i + 1;
  }
  if (count != 4) return 0;
  // Widened to 128 bits because a large hours field would overflow 64 bits once multiplied; the
  // result is brought back into range at the end.
  __int128 frames = (static_cast<__int128>(parts[0]) * 3600 + static_cast<__int128>(parts[1]) * 60 + parts[2]) * timebase + parts[3];
  // Drop-frame counting skips timebase / 15 labels (2 at 30, 4 at 60) in each minute that is not a
  // multiple of ten, so they are taken off here. For "01:00:00;00" at 29.97, m is 60, 6 − 60 =
  // −54, times 2 is −108, and 108000 becomes 107892.
  if (drop_frame && rate.ntsc) {
    __int128 m = static_cast<__int128>(parts[0]) * 60 + parts[1];
    frames += (m / 10 - m) * (timebase / 15);
  }
  if (frames < 0) return 0;
  if (frames > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(frames);
}

// One region of the file: true/false when its first marker decides, none otherwise.
std::optional<bool> rtmd_region(int fd, off_t offset) {
  std::string bytes(kRtmdRegion, '\0');
  size_t got = 0;
  // pread may return less than asked, so reading goes on until the region is full or the file
  // ends. An interrupted call is repeated; any other error leaves the question open.
  while (got < kRtmdRegion) {
    ssize_t n = ::pread(fd, bytes.data() + got, kRtmdRegion - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  size_t at = bytes.find(kLtcMarker);
  // A marker cut off by the end of the region, with fewer than two characters after it, decides
  // nothing.
  if (at == std::string::npos || at + kLtcMarker.size() + 2 > bytes.size()) return std::nullopt;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int hi = hex(bytes[at + kLtcMarker.size()]);
  int lo = hex(bytes[at + kLtcMarker.size() + 1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  // Only bit 0x40 of the byte counts: "52" has it set and gives true, "12" does not and gives
  // false.
  return ((hi * 16 + lo) & 0x40) != 0;
}

// A probe that cannot be run, does not exit normally with status 0, or prints something other than
// JSON gives the empty record.
MediaFacts run_probe(const std::string& program, const std::string& path) {
  MediaToolCommand command{program,
                           {"-v", "error", "-show_entries",
                            "stream=codec_type,codec_name,codec_tag_string,channels,sample_rate,r_frame_rate:stream_tags="
                            "timecode:format_tags=timecode",
                            "-of", "json", path}};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kMediaFactsProbeSeconds);
  MediaToolResult run = run_media_tool(command, deadline, kProbeStdoutCap);
  if (!run.ok()) return {};
  if (!WIFEXITED(run->wait_status) || WEXITSTATUS(run->wait_status) != 0) return {};
  json probe = parse_json_or_discarded(run->stdout_bytes);
  if (probe.is_discarded()) return {};
  MediaFacts facts = derive_media_facts(probe);
  if (facts.rtmd_timecode && !facts.drop_frame && facts.timecode_frames >= 1) {
    if (rtmd_drop_frame(path).value_or(false)) {
      // The whole record is derived again instead of just setting the flag, because the frame
      // count depends on it too. The marks go into a copy of the probe output.
      json marked = probe;
      mark_drop_frame_timecodes(marked);
      facts = derive_media_facts(marked);
    }
  }
  return facts;
}

}  // namespace

// Paths are compared by component, so "/a//b" and "/a/b" make the same key. An unknown
// modification time sorts before any known one. The equality operator is built on this order, so a
// new key field has to be compared here as well.
bool MediaFactsKey::operator<(const MediaFactsKey& other) const {
  int by_path = std::filesystem::path(path).compare(std::filesystem::path(other.path));
  if (by_path != 0) return by_path < 0;
  if (size != other.size) return size < other.size;
  return mtime < other.mtime;
}

MediaFacts derive_media_facts(const json& probe) {
  MediaFacts facts;
  static const json kNoStreams = json::array();
  const json* streams_ptr = &kNoStreams;
  if (probe.is_object()) {
    auto it = probe.find("streams");
    if (it != probe.end() && it->is_array()) streams_ptr = &*it;
  }
  const json& streams = *streams_ptr;

  uint32_t channels = 0;
  unsigned tracks = 0;
  const json* first_audio = nullptr;
  for (const auto& stream : streams) {
    if (!usable_audio(stream)) continue;
    if (first_audio == nullptr) first_audio = &stream;
    ++tracks;
    // A stream without an unsigned channel count is taken as stereo, and a count that is present
    // is held to 1 … 16. The running sum has the same ceiling: two streams of 10 channels give 16.
    auto it = stream.find("channels");
    uint32_t n = 2;
    if (it != stream.end() && it->is_number_unsigned()) n = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(it->get<uint64_t>(), 1), 16));
    channels = std::min<uint32_t>(channels + n, 16);
  }
  // Channels are summed over the usable streams, but the sample rate comes from the first of them
  // alone.
  if (first_audio != nullptr) {
    facts.audio = MediaAudio{static_cast<uint8_t>(channels), sample_rate_of(*first_audio)};
    facts.audio_tracks = static_cast<uint8_t>(std::min(tracks, 16u));
  }

  const json* video = nullptr;
  for (const auto& stream : streams) {
    if (stream.is_object() && is_string_equal(stream, "codec_type", "video")) {
      video = &stream;
      break;
    }
  }
  double rate = video_rate(video);

  // The timecode text is looked for in the first video stream, then in the first stream that
  // carries a timecode at all, then in the container's format tags. Without one, the record
  // returns with its audio filled in and the timecode fields at their defaults.
  std::optional<std::string> text;
  bool from_any_stream = false;
  const json* tc_stream = nullptr;
  const json* video_tc = video ? tags_timecode(*video) : nullptr;
  const json* format_tc = nullptr;
  if (probe.is_object()) {
    auto format = probe.find("format");
    if (format != probe.end()) format_tc = tags_timecode(*format);
  }
  if (video_tc != nullptr && video_tc->is_string()) {
    text = video_tc->get<std::string>();
  } else {
    for (const auto& stream : streams) {
      const json* tc = tags_timecode(stream);
      if (tc == nullptr) continue;
      tc_stream = &stream;
      if (tc->is_string()) {
        text = tc->get<std::string>();
        from_any_stream = true;
      }
      // The search stops at the first stream with a timecode member even when that is not a
      // string; only the format tags are tried after it.
      break;
    }
    if (!text && format_tc != nullptr && format_tc->is_string()) text = format_tc->get<std::string>();
  }
  if (!text) return facts;

  bool any_tmcd = false;
  for (const auto& stream : streams) {
    if (stream.is_object() && is_string_equal(stream, "codec_tag_string", "tmcd")) any_tmcd = true;
  }
  bool video_has_tc = video_tc != nullptr;
  bool format_has_tc = format_tc != nullptr;
  // tc_stream is null unless the loop above met a timecode, so from_any_stream has to be tested
  // before the pointer is followed.
  facts.rtmd_timecode = !video_has_tc && !format_has_tc && from_any_stream && !any_tmcd &&
                        is_string_equal(*tc_stream, "codec_tag_string", "rtmd");
  facts.drop_frame = text->find(';') != std::string::npos;
  // The measured rate is snapped first because the timebase and the ntsc flag, on which the
  // drop-frame correction rests, come from the standard row.
  facts.timecode_frames = timecode_to_frames(*text, snap_frame_rate(rate), facts.drop_frame);
  return facts;
}

void mark_drop_frame_timecodes(json& value) {
  if (value.is_array()) {
    for (auto& element : value) mark_drop_frame_timecodes(element);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "timecode") {
        if (it->is_string()) {
          std::string text = it->get<std::string>();
          size_t colon = text.rfind(':');
          if (colon != std::string::npos) *it = text.substr(0, colon) + ";" + text.substr(colon + 1);
        }
        // A "timecode" member is never descended into, whatever its type.
        continue;
      }
      mark_drop_frame_timecodes(*it);
    }
  }
}

std::optional<bool> rtmd_drop_frame(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<bool> decided;
  if (::fstat(fd, &st) == 0) {
    off_t size = st.st_size;
    // The tail is tried before the head. In a file of 3000000 bytes it starts at 1951424; a file
    // of up to 1 MiB is read from its beginning.
    off_t tail = size > static_cast<off_t>(kRtmdRegion) ? size - static_cast<off_t>(kRtmdRegion) : 0;
    decided = rtmd_region(fd, tail);
    if (!decided) decided = rtmd_region(fd, 0);
  }
  ::close(fd);
  return decided;
}

MediaFacts probe_media_facts_with(const std::string& program, const std::string& path) {
  MediaFactsKey key = key_of(path);
  {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    auto it = cache().find(key);
    if (it != cache().end()) return it->second;
  }
  // This follows the cache lookup, so a stored record is still served without a program. Nothing
  // is stored here, which lets a later call with a program probe the file.
  if (program.empty()) return {};
  MediaFacts facts = run_probe(program, path);
  {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    // The key was taken before the probe ran. If the file's size or modification time changes
    // meanwhile, the next call makes a new key and probes again.
    cache()[key] = facts;
  }
  return facts;
}

MediaFacts probe_media_facts(const std::string& path) { return probe_media_facts_with(probe_location(), path); }

MediaFacts media_facts_provider(const std::string& path) { return probe_media_facts(path); }

}  // namespace vl
