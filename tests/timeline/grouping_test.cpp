// Grouping by folder and recording time, and the Full Clips + Selects layout.
#include <gtest/gtest.h>

#include "timeline/grouping.h"

namespace {

// Lays out picks against their full source clips and sorts moments into folder and time groups,
// checking exact frame positions. The pick helper fills in only the fields used here, with times
// in seconds. A layout check first groups the moments by source, then passes both the moments and
// those groups to the layout. Layout and folder grouping both depend on the BuildContextScope
// alive at the call, so each case opens its scope first.
vl::MomentResult pick(double fps, double duration, double in, double out, const std::string& dir = "",
                      const std::string& file = "/m/a.mov") {
  vl::MomentResult m;
  m.file = file;
  m.src_fps = fps;
  m.src_duration = duration;
  m.in = in;
  m.out = out;
  m.relative_dir = dir;
  return m;
}

struct E {
  // Lane 0 holds the pieces of the full clip between picks; lanes 1 and 2 are V2 and V3 above it.
  vl::EntryKind kind;
  int lane;
  // All four are frame counts: start and length on the timeline, src_in and src_out in the source,
  // with src_out exclusive.
  int64_t start, length, src_in, src_out;
};

void expect_layout(const std::vector<vl::MomentResult>& moments, const vl::StandardRate& conform,
                   const std::vector<E>& expected, int64_t total, bool conformed) {
  vl::SourceGroups sources = vl::group_moments_by_source(moments);
  vl::StringoutLayout layout = vl::layout_all_sources(moments, sources, conform);
  // A count mismatch leaves this helper at once, so the loop below cannot index past the shorter
  // list.
  ASSERT_EQ(layout.entries.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& e = layout.entries[i];
    EXPECT_EQ(e.kind, expected[i].kind) << i;
    EXPECT_EQ(e.lane, expected[i].lane) << i;
    EXPECT_EQ(e.start, expected[i].start) << i;
    EXPECT_EQ(e.length, expected[i].length) << i;
    EXPECT_EQ(e.src_in, expected[i].src_in) << i;
    EXPECT_EQ(e.src_out, expected[i].src_out) << i;
    EXPECT_EQ(e.conformed, conformed) << i;
  }
  EXPECT_EQ(layout.total, total);
}

TEST(TimelineGrouping, OverlappingPicksShareOrStackLanes) {
  using K = vl::EntryKind;
  // Both layouts below run under this one scope. At 25 fps the second pick starts at 1.92 * 25 =
  // 48 in the first, cutting the earlier pick from 25 frames to 23, and at 1.6 * 25 = 40 in the
  // second, where neither pick is shortened.
  vl::BuildContextScope scope({});
  vl::StandardRate r25 = vl::snap_frame_rate(25);
  // Two frames of overlap: the first pick ends where the second starts, both on V2.
  expect_layout({pick(25, 10, 1.0, 2.0), pick(25, 10, 1.92, 3.0)}, r25,
                {{K::piece, 0, 0, 25, 0, 25}, {K::pick, 1, 25, 23, 25, 48}, {K::pick, 1, 48, 27, 48, 75},
                 {K::piece, 0, 75, 175, 75, 250}},
                250, false);
  // Ten frames: the second pick goes on V3 where its frames fall.
  expect_layout({pick(25, 10, 1.0, 2.0), pick(25, 10, 1.6, 3.0)}, r25,
                {{K::piece, 0, 0, 25, 0, 25}, {K::pick, 1, 25, 25, 25, 50}, {K::pick, 2, 40, 35, 40, 75},
                 {K::piece, 0, 75, 175, 75, 250}},
                250, false);
}

TEST(TimelineGrouping, FiftyOnTwentyFiveConformsFrameForFrame) {
  using K = vl::EntryKind;
  vl::StandardRate r25 = vl::snap_frame_rate(25);
  {
    // The 4 s source has 200 frames and each takes one timeline frame, so the total is 200 frames
    // of 25, or 8 s. The pick at 1 to 2 s is frames 50 to 100.
    vl::BuildContextScope scope({});
    expect_layout({pick(50, 4, 1.0, 2.0)}, r25,
                  {{K::piece, 0, 0, 50, 0, 50}, {K::pick, 1, 50, 50, 50, 100}, {K::piece, 0, 100, 100, 100, 200}}, 200,
                  true);
  }
  {
    // Original media: the exact ratio 1/2 converts positions; the pick keeps its frames of 25.
    vl::BuildContextScope scope({true, std::nullopt, vl::TimelinesChoice::master});
    std::vector<vl::MomentResult> m = {pick(50, 4, 1.0, 2.0)};
    vl::SourceGroups sources = vl::group_moments_by_source(m);
    vl::StringoutLayout layout = vl::layout_all_sources(m, sources, r25);
    ASSERT_EQ(layout.entries.size(), 3u);
    // One second in is source frame 50, and 50 * 1/2 = 25. These fields hold timeline-rate
    // positions, which the shared helper does not compare.
    EXPECT_EQ(layout.entries[1].in, 25);
    EXPECT_EQ(layout.entries[1].out, 50);
    EXPECT_EQ(layout.entries[1].length, 25);
    EXPECT_FALSE(layout.entries[1].conformed);
  }
}

TEST(TimelineGrouping, FoldersAndTimeGroups) {
  std::vector<vl::MomentResult> moments = {pick(25, 10, 0, 1, "Day/A", "/m/1.mov"), pick(25, 10, 0, 1, "Night", "/m/2.mov"),
                                           pick(25, 10, 0, 1, "", "/m/3.mov"),
                                           pick(25, 10, 0, 1, std::string("Big\t  ") + std::string(100, 'x'), "/m/4.mov")};
  {
    vl::BuildContextScope scope({false, std::nullopt, vl::TimelinesChoice::both});
    vl::FolderGrouping grouping = vl::group_clips_by_folder(moments);
    // Groups follow the order in which their folders first appear. Only the top folder counts, so
    // "Day/A" falls under "Day".
    ASSERT_EQ(grouping.groups.size(), 4u);
    EXPECT_TRUE(grouping.master);
    EXPECT_EQ(grouping.groups[0].name, "Day");
    EXPECT_EQ(grouping.groups[1].name, "Night");
    EXPECT_EQ(grouping.groups[2].name, "Other clips");
    // A run of tabs and spaces becomes one space and the name is cut at 80 characters: 4 for "Big
    // " and 76 of the 100 x's.
    EXPECT_EQ(grouping.groups[3].name, "Big " + std::string(76, 'x'));
  }
  {
    // Folder timelines were asked for, but both moments share one folder. The grouping then falls
    // back to the master alone, so there is still a timeline to write.
    vl::BuildContextScope scope({false, std::nullopt, vl::TimelinesChoice::folders});
    std::vector<vl::MomentResult> one = {moments[0], moments[0]};
    vl::FolderGrouping grouping = vl::group_clips_by_folder(one);
    EXPECT_TRUE(grouping.master);
    EXPECT_TRUE(grouping.groups.empty());
  }
  std::vector<vl::MomentResult> timed = {pick(25, 10, 0, 1, "A"), pick(25, 10, 0, 1, "A"), pick(25, 10, 0, 1, "A"),
                                         pick(25, 10, 0, 1, "A")};
  timed[0].creation_time = "2024-05-01T10:00:00Z";
  timed[1].creation_time = "2024-05-01T12:10:59+02:00";  // 10 min 59 s later
  timed[3].creation_time = "2024-05-01T10:21:59Z";       // 11 min after the last
  // With the offset applied, the second time is 10:10:59Z, a gap of 10:59 that stays in group 1.
  // The last is exactly 11:00 after it and opens group 2. The third has no recording time and
  // stays with the group before it.
  EXPECT_EQ(vl::assign_time_groups(timed), (std::vector<int>{1, 1, 1, 2}));
}

}  // namespace
