// Staged ramp rendering: plan every kind, render with the part-by-part, batch or one-pass
// renderer, then publish the variants into the ramps folder and report them.
#include "render/ramp_staged.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/leftovers.h"
#include "media/ffmpeg.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/writer.h"
#include "base/jsnum.h"
#include "render/ramp_plan.h"
#include "render/ramp_render.h"
#include "base/relpath.h"
#include "render/report.h"

namespace vl {

namespace {

namespace fs = std::filesystem;

// Holds an exclusive advisory lock on the ramps folder's lock file while it lives.
class FolderLock {
 public:
  // Waits until another holder lets go, because flock without LOCK_NB blocks; a signal that
  // interrupts the wait only restarts it. O_NOFOLLOW refuses a symbolic link in the lock file's
  // place. O_CLOEXEC matters because a flock belongs to the open file description: a started tool
  // that inherited the descriptor could keep the folder locked after this object is gone.
  explicit FolderLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  // A copy would close the same descriptor twice and drop the lock while the other object still
  // counts on it.
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  // Stays -1 when the lock file could not be opened, and the destructor then has nothing to close.
  int fd_ = -1;
};

// Errors end up in ec and are dropped instead of thrown; a path that does not exist is no error
// either.
void remove_tree_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove_all(fs::path(path), ec);  // removes a link itself, never what it points to
}

void make_dirs_quietly(const std::string& path) { (void)make_folders(path); }

// Prints the lines waiting in the context, then empties the list so that the next call does not
// print them again. It runs after each render and before the result is checked, so these lines
// appear ahead of any fallback message.
void flush_notices(EngineRunContext& ctx, Writer& out) {
  for (const auto& line : ctx.pending_lines) print_line(out, line);
  ctx.pending_lines.clear();
}

// What the event step still needs to know of a rendered plan. The path is the one in the working
// folder, also after publication has moved the file.
struct Variant {
  std::string kind;
  std::string path;
  double fixed_length = 0;
  double speed_ratio = 0;
};

// Moves every staged entry whose name does not begin with "." into the ramps folder.
void publish_staged(const std::string& staging_dir, const std::string& ramps_dir) {
  if (DIR* d = ::opendir(staging_dir.c_str())) {
    // The names are collected first and renamed after the folder is closed, since POSIX leaves
    // open what readdir returns for entries that change during the scan.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      // The lossy text serves only the test of the first character; the raw bytes are kept, so the
      // rename finds names that are not valid UTF-8.
      std::string name = utf8_lossy(e->d_name);
      if (name.empty() || name[0] == '.') continue;
      names.push_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& name : names)
      (void)::rename(join_path({staging_dir, name}).c_str(), join_path({ramps_dir, name}).c_str());
  }
  // Takes the folder itself along with the dot entries that were passed over above.
  remove_tree_quietly(staging_dir);
}

// Each optional part is either empty or brings its own leading separator, so the parts can simply
// be joined. A fixed length of 4, a ratio of 6.5 and a measured motion of 12.3 give "(4.00s fixed,
// whip 6.5×, punch 12.3px)".
std::string ratio_line(const RampPlan& plan) {
  std::string punch = plan.whip_measured ? ", punch " + format_js_fixed(plan.whip_motion, 1) + "px" : "";
  std::string short_note = plan.short_window ? "  [short window: anchors 1s]" : "";
  std::string stepped = plan.stepped_pace ? "  [stepped to " + *plan.stepped_pace + "]" : "";
  std::string notes = plan.notes.empty() ? "" : "  [" + join_texts(plan.notes, "; ") + "]";
  return "   \xE2\xA4\xB3 " + base_name(plan.output_path) + "  (" + format_js_fixed(plan.fixed_length, 2) +
         "s fixed, whip " + format_js_fixed(plan.speed_ratio, 1) + "\xC3\x97" + punch + ")" + "" + short_note +
         stepped + notes;
}

}  // namespace

// Stem "a", label "1/2" and kind "x" give "a_trim1_2_x". A NUL is replaced as well, because it
// would cut the path short in system calls that take C strings.
std::string ramp_base_name(const std::string& stem, const std::string& label, const std::string& kind) {
  std::string name = stem + "_trim" + label + "_" + kind;
  for (char& c : name)
    if (c == '/' || c == '\0') c = '_';
  if (name == "." || name == "..") name = "_";
  return name;
}

// Succeeds also when every kind was too short: no renderer runs then and nothing is published.
// Rows for skipped kinds are appended during planning, so they are in report_lines even if
// rendering fails later; rows for rendered kinds follow only after all renders succeeded.
Status render_ramps_staged(const EngineOptions& options, EngineRunContext& ctx, Writer& out,
                           const RampSettings& settings, const EncodeSource& src,
                           const std::string& ramps_dir, const RampJob& job,
                           std::vector<std::string>& report_lines, bool /*staging*/) {
  // 1. Working folder, under the ramps folder's lock.
  make_dirs_quietly(ramps_dir);
  // Must come after the folder is made, as the lock file lies in it, and before the working folder
  // is touched. Being declared ahead of `tracked`, it is destroyed after it, so the lock outlasts
  // the tracking.
  FolderLock lock(join_path({ramps_dir, kRampStagingLock}));
  const std::string work = join_path({ramps_dir, kRampStagingDir});
  // Leftovers of an earlier run have to go, because publication moves whatever it finds here
  // without comparing it with the plans.
  remove_tree_quietly(work);
  make_dirs_quietly(work);
  TrackedFolder tracked(work);  // a stopped run takes its staged files with it

  // 2. Ramp input.
  RampWindow base;
  // With a stabDur the ramp reads the finished trim from 0 to its end at the conform rate;
  // otherwise it reads the original clip between the job's in and out points at the clip's own
  // rate.
  if (job.stabDur) {
    base.input_path = job.dest;
    base.in_s = 0;
    base.out_s = *job.stabDur;
    base.fps = ctx.fps;
    base.duration_s = *job.stabDur;
  } else {
    base.input_path = job.file;
    base.in_s = job.inS;
    base.out_s = job.outS;
    base.fps = job.srcFps;
    base.duration_s = job.srcDuration;
    // Only a pointer into the job is stored, so the job's vector must stay unchanged while `base`
    // and its copies are in use.
    if (job.conformSpd) base.motion = &*job.conformSpd;
  }
  const std::string stem = file_stem_text(job.file);

  // 3. Planning.
  std::vector<std::pair<RampPlan, std::string>> plans;
  for (const auto& kind : options.ramps) {
    RampWindow w = base;
    w.kind = kind;
    w.base_path = join_path({work, ramp_base_name(stem, job.M, kind)});
    auto plan = plan_ramp(ctx, settings, w);
    // An empty plan skips this kind alone; the others go on.
    if (!plan) {
      print_line(out, "   \xE2\xA4\xB3 " + kind + " skipped \xE2\x80\x94 too_short_for_ramp (window shorter than anchors + 1s)");
      if (options.json)
        emit_json_event(out, "", {{"file", JsonValue::of(job.file)}, {"clip", JsonValue::of(job.clip)},
                                  {"ramp", JsonValue::of(kind)}, {"skipped", JsonValue::of("too_short_for_ramp")},
                                  {"moment", JsonValue::of(job.M)}});
      report_lines.push_back(ramp_too_short_row(job, kind));
      continue;
    }
    plans.emplace_back(std::move(*plan), kind);
  }

  // 4-5. Rendering with fallbacks.
  bool one_pass = false;
  // A single plan goes to the part-by-part renderer and several share one batch run. A failure in
  // either is only printed here, and sets the flag that starts the one-pass fallback.
  if (plans.size() == 1) {
    Status st = render_conform(ctx, src, plans[0].second, plans[0].first);
    flush_notices(ctx, out);
    if (!st.ok()) {
      print_line(out, "   \xE2\x9A\xA0 part-by-part ramp render failed \xE2\x80\x94 falling back to one pass (" +
                          truncate_utf16(st.error()) + ")");
      one_pass = true;
    }
  } else if (plans.size() > 1) {
    // The batch renderer takes plain plans, so they are copied; the pairs are still needed for the
    // fallback and the report.
    std::vector<RampPlan> all;
    for (const auto& p : plans) all.push_back(p.first);
    Status st = render_ramp_batch(ctx, src, all);
    flush_notices(ctx, out);
    if (!st.ok()) {
      print_line(out, "   \xE2\x9A\xA0 single-pass ramp render failed \xE2\x80\x94 falling back to per-type (" +
                          truncate_utf16(st.error()) + ")");
      one_pass = true;
    }
  }
  if (one_pass) {
    // The fallback starts over with every plan, since a failed batch does not tell which variants
    // are usable. The first failure here ends the job and discards variants that had already
    // succeeded.
    for (const auto& [plan, kind] : plans) {
      Status st = render_ramp_one_pass(ctx, src, plan, kind);
      flush_notices(ctx, out);
      if (!st.ok()) {
        remove_tree_quietly(work);  // nothing is published, and nothing half-written stays
        return st;
      }
    }
  }

  // 6. Lines and rows.
  std::vector<Variant> variants;
  for (const auto& [plan, kind] : plans) {
    print_line(out, ratio_line(plan));
    report_lines.push_back(ramp_report_row(job, kind, plan.fixed_length, plan.speed_ratio));
    variants.push_back({kind, plan.output_path, plan.fixed_length, plan.speed_ratio});
  }

  // 7. Publication.
  publish_staged(work, ramps_dir);

  // 8. Events.
  if (options.json) {
    // The stored paths still point into the working folder, so the event's dest is rebuilt by the
    // same dot rule as publish_staged: "R/.staging/a_trim1_x.mov" is reported as
    // "R/a_trim1_x.mov".
    const std::string prefix = work + "/";
    for (const auto& v : variants) {
      std::string name = base_name(v.path);
      std::string dest = v.path;
      if (v.path.rfind(prefix, 0) == 0 && !name.empty() && name[0] != '.') dest = join_path({ramps_dir, name});
      // Lengths and ratios are formatted and parsed back, which rounds them yet keeps them JSON
      // numbers: a length of 2.34567 is sent as 2.346.
      emit_json_event(out, "", {{"file", JsonValue::of(job.file)}, {"clip", JsonValue::of(job.clip)},
                                {"ramp", JsonValue::of(v.kind)}, {"dest", JsonValue::of(dest)},
                                {"outDur", JsonValue::of(parse_js_number(format_js_fixed(v.fixed_length, 3)))},
                                {"speedRatio", JsonValue::of(parse_js_number(format_js_fixed(v.speed_ratio, 2)))},
                                {"moment", JsonValue::of(job.M)}});
    }
  }
  return {};
}

}  // namespace vl
