/*
 * Groups a tier's moments by source, folder and recording time, then lays whole clips and the
 * picks cut from them onto one timeline. The source groups hold indices into the caller's moment
 * vector, so the same unchanged vector must be passed to the folder and layout functions that
 * follow. The layout walks one source at a time, filling the stretches between picks with pieces
 * and stacking overlapping picks on higher lanes. The tier, timeline choice and media-original
 * settings come from a thread-local context, which has to be set before these functions run.
 */
#include "timeline/grouping.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/utf8.h"
#include "core/unicode_text.h"

namespace vl {

namespace {

// A new thread starts with the default context, so the scope has to be opened on the thread that
// does the build.
thread_local BuildContext t_context;

// Days from 1970-01-01. The year is counted from March, which puts the leap day last, and eras of
// 400 years always have 146097 days. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and
// doe 135080, so 584388 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Seconds since the epoch of an RFC 3339 date-time ("2024-05-01T10:00:00.5+02:00").
std::optional<double> parse_rfc3339(std::string_view t) {
  auto num = [&](size_t at, size_t n, int64_t* out) {
    if (at + n > t.size()) return false;
    int64_t v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      v = v * 10 + (t[i] - '0');
    }
    *out = v;
    return true;
  };
  int64_t y, mo, d, h, mi, s;
  // The first num call and the size test come before the direct indexing, so a short string fails
  // here without being read past its end.
  if (!num(0, 4, &y) || t.size() < 20 || t[4] != '-' || !num(5, 2, &mo) || t[7] != '-' || !num(8, 2, &d) ||
      (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !num(11, 2, &h) || t[13] != ':' || !num(14, 2, &mi) ||
      t[16] != ':' || !num(17, 2, &s)) {
    return std::nullopt;
  }
  // Second 60 is accepted for leap seconds and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  size_t i = 19;
  double fraction = 0;
  if (i < t.size() && t[i] == '.') {
    size_t start = ++i;
    double scale = 0.1;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      fraction += (t[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int64_t oh, om;
    // The length test precedes t[i + 3], and num checks its own bounds, so a cut-off offset such
    // as "+02" is rejected.
    if (!num(i + 1, 2, &oh) || i + 3 >= t.size() || t[i + 3] != ':' || !num(i + 4, 2, &om)) return std::nullopt;
    offset = (oh * 60 + om) * 60 * (t[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 10:00:00.5+02:00 on 2024-05-01 is day 19844 plus
  // 28800.5 seconds, or 1714550400.5.
  return static_cast<double>(days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset) + fraction;
}

// Control characters removed, white space runs made one space, at most 80 characters, trimmed.
std::string clean_folder_name(std::string_view name) {
  std::string out;
  size_t i = 0;
  size_t count = 0;
  bool in_space = false;
  while (i < name.size() && count < 80) {
    size_t start = i;
    char32_t c = next_code_point(name, i);
    // Controls that count as white space, such as tab, pass through to become a space. Dropped
    // ones leave in_space alone, so spaces on both sides of one still merge, and they don't use up
    // the 80.
    if (c <= 0x1F && !is_unicode_space(c)) continue;
    if (c >= 0x7F && c <= 0x9F && !is_unicode_space(c)) continue;
    if (is_unicode_space(c)) {
      if (in_space) continue;
      in_space = true;
      out += ' ';
    } else {
      in_space = false;
      out.append(name.substr(start, i - start));
    }
    ++count;
  }
  return std::string(trim_unicode_space(out));
}

// Takes the first path part that isn't blank, trimmed: "/ /Day 1/CamA" gives "Day 1". A path with
// no such part gives an empty string, which the folder grouping treats as "Other clips".
std::string first_component(const std::string& relative_dir) {
  size_t start = 0;
  while (start <= relative_dir.size()) {
    size_t slash = relative_dir.find('/', start);
    if (slash == std::string::npos) slash = relative_dir.size();
    std::string_view part = trim_unicode_space(std::string_view(relative_dir).substr(start, slash - start));
    if (!part.empty()) return std::string(part);
    start = slash + 1;
  }
  return "";
}

}  // namespace

const BuildContext& build_context() { return t_context; }

// The old context is saved in the initialiser, before the body overwrites it. Nested scopes must
// end in reverse order, on the thread that opened them.
BuildContextScope::BuildContextScope(BuildContext context) : previous_(t_context) { t_context = std::move(context); }
BuildContextScope::~BuildContextScope() { t_context = previous_; }

const char* tier_label(int tier) {
  switch (tier) {
    case 0: return "High + Medium + Low";
    case 1: return "High + Medium";
    default: return "High only";
  }
}

std::string tier_suffix() {
  return t_context.tier ? std::string(" (") + tier_label(*t_context.tier) + ")" : std::string();
}

// Groups appear in the order their source is first met: files B, A, B give B number 1 with moments
// 0 and 2, and A number 2.
SourceGroups group_moments_by_source(const std::vector<MomentResult>& moments) {
  SourceGroups out;
  for (size_t i = 0; i < moments.size(); ++i) {
    // The stored index is the size before the push below, which is where the new group will land.
    auto [it, added] = out.by_source.emplace(moments[i].file, out.groups.size());
    if (added) {
      SourceGroup group;
      group.number = static_cast<int>(out.groups.size()) + 1;
      group.source = moments[i].file;
      out.groups.push_back(std::move(group));
    }
    out.groups[it->second].moments.push_back(i);
  }
  for (auto& group : out.groups) {
    // strong_order is a total order even with NaN, which a plain < is not, so the sort stays
    // valid. Moments with the same In keep their input order.
    std::stable_sort(group.moments.begin(), group.moments.end(), [&](size_t a, size_t b) {
      return std::strong_order(moments[a].in, moments[b].in) < 0;
    });
    group.first = group.moments.front();
  }
  return out;
}

// Numbers recording groups from 1 within each relative_dir, in input order, one result per moment.
// A moment without a readable time joins the current group and leaves the last known time
// unchanged.
std::vector<int> assign_time_groups(const std::vector<MomentResult>& moments) {
  struct KeyState {
    int group = 1;
    std::optional<double> last;
  };
  std::map<std::string, KeyState> keys;
  std::vector<int> out;
  out.reserve(moments.size());
  for (const auto& m : moments) {
    KeyState& key = keys[m.relative_dir];
    std::optional<double> time = m.creation_time ? parse_rfc3339(*m.creation_time) : std::nullopt;
    if (time && key.last) {
      // Whole minutes are compared, so a gap of 10 min 59 s stays in the group and 11 min opens a
      // new one. The absolute value makes a jump back in time count as well.
      double minutes = std::trunc(std::fabs(*time - *key.last) / 60.0);
      if (minutes > 10) key.group += 1;
    }
    out.push_back(key.group);
    if (time) key.last = time;
  }
  return out;
}

FolderGrouping group_clips_by_folder(const std::vector<MomentResult>& moments) {
  FolderGrouping out;
  TimelinesChoice choice = t_context.timelines;
  if (choice == TimelinesChoice::master) return out;
  std::vector<std::pair<std::string, std::vector<size_t>>> groups;
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < moments.size(); ++i) {
    std::string key = first_component(moments[i].relative_dir);
    bool other = key.empty();
    if (other) key = std::string("\0", 1);  // "Other clips" never meets a real folder name
    auto [it, added] = index.emplace(key, groups.size());
    if (added) groups.push_back({other ? std::string() : key, {}});
    groups[it->second].second.push_back(i);
  }
  // With fewer than two distinct folders no groups are made, and the master flag below then stays
  // true even for the folders choice, so there is still a timeline to build.
  if (groups.size() >= 2) {
    for (auto& [key, members] : groups) {
      std::string name;
      if (key.empty()) {
        name = "Other clips";
      } else {
        name = clean_folder_name(key);
        if (name.empty()) name = "Untitled folder";
      }
      out.groups.push_back(FolderGroup{name, std::move(members)});
    }
  }
  // The master is dropped for the folders choice when groups exist; "both" keeps it beside them.
  out.master = !(choice == TimelinesChoice::folders && !out.groups.empty());
  return out;
}

// Lists each source of the folder once, in order of first appearance. The at() throws if a
// moment's file is absent from the source groups, so both must come from the same moments.
std::vector<size_t> folder_sources(const FolderGroup& folder, const SourceGroups& sources,
                                   const std::vector<MomentResult>& moments) {
  std::vector<size_t> out;
  for (size_t m : folder.moments) {
    size_t source = sources.by_source.at(moments[m].file);
    if (std::find(out.begin(), out.end(), source) == out.end()) out.push_back(source);
  }
  return out;
}

StringoutLayout layout_full_clips(const std::vector<MomentResult>& moments, const SourceGroups& sources,
                                  const std::vector<size_t>& order, const StandardRate& conform) {
  StringoutLayout layout;
  const bool media_original = t_context.media_original;
  int64_t position = 0;
  for (size_t source_index : order) {
    const SourceGroup& group = sources.groups[source_index];
    const MomentResult& first = moments[group.first];
    StandardRate rate = source_rate(first.src_fps);
    // Conformed clips play frame for frame: 100 frames of a 50 fps clip fill 100 frames of a 25
    // fps sequence and run at half speed.
    bool conformed = !media_original && std::fabs(rate.fps() - conform.fps()) > 0.02;
    bool exact = !conformed && !rates_equal(rate, conform);
    RateRatio k(conform, rate);
    // The clip's frames; out points are exclusive, so the last piece ends at the clip's end.
    int64_t length = std::max<int64_t>(frames_at(first.src_duration, rate), 1);
    // At the sources' own rates (exact), every cut is a frame of the sequence: picks take theirs
    // from their seconds, rounded once, and the pieces between them run from one pick's out to
    // the next pick's in, so the full clip plays on with no frame skipped or repeated.
    const int64_t end_q = std::max<int64_t>(k.floor_times(length), 1);
    auto gap_frames = [&](int64_t n) -> int64_t {
      if (conformed) return n;
      return round_saturated(static_cast<double>(n) / rate.fps() * conform.fps());
    };
    // A piece or pick never shrinks to zero frames, whereas gap_frames may give 0 because it also
    // measures how far a pick shifts back.
    auto timeline_frames = [&](int64_t n) { return conformed ? n : std::max<int64_t>(gap_frames(n), 1); };
    // A piece of the full clip from source frame src_in to src_out; q_in and q_out are the same
    // cuts at the sequence's rate (used when exact). Answers its timeline length.
    auto add_piece = [&](int64_t src_in, int64_t src_out, int64_t start, int64_t q_in, int64_t q_out) -> int64_t {
      // Two different source cuts can round to the same sequence frame; the piece between them is
      // then left out and the timeline doesn't advance.
      if (exact && q_out <= q_in) return 0;
      StringoutEntry piece;
      piece.kind = EntryKind::piece;
      piece.moment = group.first;
      piece.source = source_index;
      piece.start = start;
      piece.length = exact ? q_out - q_in : timeline_frames(src_out - src_in);
      piece.src_in = src_in;
      piece.src_out = src_out;
      piece.in = exact ? q_in : src_in;
      piece.out = exact ? q_out : src_out;
      piece.conformed = conformed;
      layout.entries.push_back(piece);
      return piece.length;
    };
    auto set_pick_span = [&](StringoutEntry& pick, const MomentResult& moment) {
      if (exact) {
        pick.in = std::clamp<int64_t>(frames_at(moment.in, conform), 0, end_q - 1);
        pick.out = std::max(std::min(frames_at(moment.out, conform), end_q), pick.in + 1);
        pick.length = pick.out - pick.in;
      } else {
        pick.in = pick.src_in;
        pick.out = pick.src_out;
        pick.length = timeline_frames(pick.src_out - pick.src_in);
      }
    };

    const int64_t source_start = position;
    // cursor_src is the furthest source frame covered so far, cursor_q the same cut in sequence
    // frames and cursor_tl its place on the timeline. The three must move together. lanes holds
    // the timeline end of each lane, lane 1 first.
    int64_t cursor_src = 0;
    int64_t cursor_q = 0;
    int64_t cursor_tl = position;
    std::vector<int64_t> lanes;
    // An index is kept because a push to entries can move them and leave a pointer dangling.
    std::optional<size_t> last_lane1;
    // A pick that starts lane 1 afresh at timeline frame `at`: the other lanes are free again.
    auto place_on_lane1 = [&](StringoutEntry& pick, int64_t at) {
      pick.lane = 1;
      pick.start = at;
      lanes.assign(1, at + pick.length);
      cursor_src = pick.src_out;
      cursor_q = pick.out;
      cursor_tl = at + pick.length;
      last_lane1 = layout.entries.size();
      layout.entries.push_back(pick);
    };
    for (size_t m : group.moments) {
      const MomentResult& moment = moments[m];
      StringoutEntry pick;
      pick.kind = EntryKind::pick;
      pick.moment = m;
      pick.source = source_index;
      pick.conformed = conformed;
      pick.src_in = std::clamp<int64_t>(frames_at(moment.in, rate), 0, length);
      pick.src_out = std::max(std::min(frames_at(moment.out, rate), length), pick.src_in + 1);
      set_pick_span(pick, moment);
      // No overlap: with the cursor at 100 and a pick from 150, a piece covers 100 to 150 and the
      // pick follows it. A pick starting exactly at the cursor needs no piece.
      if (pick.src_in >= cursor_src) {
        int64_t at = cursor_tl;
        if (pick.src_in - cursor_src >= 1) at += add_piece(cursor_src, pick.src_in, cursor_tl, cursor_q, pick.in);
        place_on_lane1(pick, at);
        continue;
      }
      int64_t overlap = cursor_src - pick.src_in;
      // An overlap of one to three frames trims the previous pick to avoid a second lane. At equal
      // rates, a pick of 100-150 followed by 148-200 becomes 100-148. The earlier pick must end at
      // the cursor and start before this one, so it keeps at least one source frame.
      if (overlap >= 1 && overlap <= 3 && last_lane1) {
        StringoutEntry& previous = layout.entries[*last_lane1];
        if (previous.src_out == cursor_src && previous.src_in < pick.src_in) {
          previous.src_out = pick.src_in;
          if (exact) {
            previous.out = std::max(pick.in, previous.in + 1);
            previous.length = previous.out - previous.in;
          } else {
            previous.out = previous.src_out;
            previous.length = timeline_frames(previous.src_out - previous.src_in);
          }
          place_on_lane1(pick, previous.start + previous.length);
          continue;
        }
      }
      // A larger overlap moves the start back from the cursor by the same stretch: cursor 200 and
      // a pick from 150 give 150. The limit keeps rounding from pushing it into the previous
      // source.
      int64_t at = std::max(cursor_tl - gap_frames(overlap), source_start);
      // Takes the lowest lane that has ended by then; an end equal to the start counts as free.
      size_t lane = 0;
      while (lane < lanes.size() && lanes[lane] > at) ++lane;
      if (lane == lanes.size()) lanes.push_back(0);
      lanes[lane] = at + pick.length;
      pick.lane = static_cast<int>(lane) + 1;
      pick.start = at;
      // A pick lying inside footage already covered leaves the cursors where they are, so no
      // stretch is played twice.
      if (pick.src_out > cursor_src) {
        cursor_src = pick.src_out;
        cursor_q = pick.out;
        cursor_tl = at + pick.length;
      }
      if (pick.lane == 1) last_lane1 = layout.entries.size();
      layout.entries.push_back(pick);
    }
    if (length - cursor_src >= 1) cursor_tl += add_piece(cursor_src, length, cursor_tl, cursor_q, end_q);
    int64_t end = cursor_tl;
    // The next source starts after the longest lane, since a stacked pick may end later than the
    // cursor.
    for (int64_t lane_end : lanes) end = std::max(end, lane_end);
    position = end;
  }
  layout.total = position;
  return layout;
}

StringoutLayout layout_all_sources(const std::vector<MomentResult>& moments, const SourceGroups& sources,
                                   const StandardRate& conform) {
  std::vector<size_t> order(sources.groups.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  return layout_full_clips(moments, sources, order, conform);
}

}  // namespace vl
