/*
 * Answers the path of a still frame, running the render tool only when the target file is not
 * there yet. A capture settles the output folder, the folder that holds the frames and the
 * canonical source first, so the tool is started only for a source of the working list. Target
 * names come from the canonical path and the rounded time, so equal requests meet at one file. The
 * picture is made in a partial file beside the target and renamed, and each error return after the
 * partial exists asks for its deletion first.
 */
#include "sessions/note_frames.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/app.h"
#include "core/runtime_state.h"
#include "base/privtmp.h"
#include "base/utf8.h"
#include "jobfiles/cloud.h"
#include "base/result.h"
#include "jobfiles/digest.h"
#include "jobfiles/guards.h"
#include "mediatools/job_guards.h"
#include "core/media_tool.h"
#include "mediatools/sidecar.h"
#include "jobfiles/cloud_runtime.h"
#include "sessions/notes.h"
#include "core/paths.h"

namespace vl {

namespace {

constexpr auto kFrameGrabAllowance = std::chrono::seconds(60);
constexpr size_t kFrameGrabStdoutCap = 65536;

// NaN needs its own test because NaN < 0 is false. Positive infinity passes through, and
// note_frame_millis caps it.
double grab_seconds(double at_seconds) { return std::isnan(at_seconds) || at_seconds < 0 ? 0.0 : at_seconds; }

std::string source_stem(const std::string& canonical_source) {
  // Two sources that both become "clip" still keep separate frames, since their folder is hashed
  // from the path's bytes.
  if (!is_valid_utf8(canonical_source)) return "clip";
  std::string name = file_name_of(canonical_source).value_or(canonical_source);
  // The extra 1 takes off the dot: "A.mov" has 5 characters, less 3 and 1 leaves "A".
  if (auto extension = name_extension(name)) name.resize(name.size() - extension->size() - 1);
  return name;
}

// "-y" is needed because the output already exists as an empty placeholder. "-ss" stands before
// "-i" so that the seek applies to the input, and its three decimals match the millisecond in the
// file name. The scale keeps the proportions with an even height: 1920x1080 becomes 1280x720.
std::vector<std::string> grab_args(double seconds, const std::string& source, const std::string& output) {
  // "-update 1": the image writer takes the output name literally (no "%d" sequence patterns),
  // wherever the job folder or the source's stem holds one.
  return {"-hide_banner", "-loglevel", "error", "-y", "-ss", fmt::format("{:.3f}", seconds), "-i", source,
          "-frames:v", "1", "-vf", "scale=1280:-2", "-q:v", "3", "-update", "1", output};
}

// The job root that holds data/note-frames: the output folder, or the private runtime folder of a
// shared or cloud job.
Result<std::string> frame_job_root(const std::string& output_folder) {
  if (!portable_paths_enabled() || !is_shared_cloud_job(output_folder)) return output_folder;
  auto base = relink_cache_dir();
  if (!base) return base;
  return cloud_runtime_folder(output_folder, *base);
}

}  // namespace

int64_t note_frame_millis(double at_seconds) {
  const double ms = std::round(grab_seconds(at_seconds) * 1000.0);
  // Converting a double beyond the int64_t range is undefined, so values from 9.2e18 up, infinity
  // included, stop at the maximum, which is about 9.22e18.
  if (ms >= 9.2e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ms);
}

// "/Shoot/A001.mov" at 12.5 seconds gives "A001_12500ms.jpg".
std::string note_frame_name(const std::string& canonical_source, double at_seconds) {
  return fmt::format("{}_{}ms.jpg", source_stem(canonical_source), note_frame_millis(at_seconds));
}

std::string note_frame_source_folder(const std::string& canonical_source) {
  return sha256_hex(canonical_source).substr(0, 16);
}

Result<std::string> capture_note_frame(App& app, RuntimeState& state, const std::string& output_dir,
                                       const std::string& source_path, double at_seconds,
                                       std::chrono::milliseconds allowance) {
  auto tools = locate_sidecar(app);
  if (!tools) return err(tools.error());
  auto output = note_output_folder(state, output_dir);
  if (!output) return output;
  auto root = frame_job_root(*output);
  if (!root) return root;
  const std::string frames = child_path(*root, "data/note-frames");
  if (Status made = create_job_directory(*root, frames); !made) return err(made.error());
  auto source = is_working_list_source(state, source_path);
  if (!source) return source;

  const std::string folder = child_path(frames, note_frame_source_folder(*source));
  if (Status made = create_job_directory(*root, folder); !made) return err(made.error());
  const std::string target = child_path(folder, note_frame_name(*source, at_seconds));
  // A frame already in place is answered as it is; grabs arrive here only by the rename below,
  // once they are complete.
  if (stat_is_regular(target)) return target;

  // The frame is written under a name of its own and renamed into place whole, so a grab running
  // beside this one never finds half a JPEG.
  const std::string partial = child_path(folder, fmt::format(".grab-{}-{}.jpg", ::getpid(), random_hex(8)));
  // Exclusive creation claims the name before the tool runs. The descriptor is closed at once
  // because the tool opens the path itself.
  auto created = create_exclusive(partial);
  if (!created) return err(fmt::format("Frame grab failed to start: {}", created.error()));
  ::close(*created);
  // The result of the deletion is dropped so that the caller gets the error that led here.
  auto discard = [&] { (void)guard_job_file_deletion(*root, partial); };

  auto run = run_media_tool(MediaToolCommand{tools->render, grab_args(grab_seconds(at_seconds), *source, partial)},
                            std::chrono::steady_clock::now() + allowance, kFrameGrabStdoutCap);
  // This branch is for runs that gave no usable result, such as one that never started; a tool
  // that ran and exited with an error is handled further down.
  if (!run.ok()) {
    discard();
    const std::string& message = run.error().message;
    // The runner's own prefix is cut off so that the message does not say twice that the start
    // failed.
    if (message.rfind(kMediaToolStartFailed, 0) == 0) {
      return err("Frame grab failed to start: " + message.substr(std::string_view(kMediaToolStartFailed).size()));
    }
    return err("Frame grab failed: " + message);
  }
  struct stat grabbed {};
  const bool exited_ok = WIFEXITED(run->wait_status) && WEXITSTATUS(run->wait_status) == 0;
  // Exit code 0 alone does not prove a picture was written, and neither does the file's existence,
  // since the placeholder was there before the run. Only a size above zero shows that the tool put
  // something in it.
  if (!exited_ok || ::stat(partial.c_str(), &grabbed) != 0 || grabbed.st_size == 0) {
    discard();
    std::string detail(trim_unicode_space(utf8_lossy(run->stderr_bytes)));
    if (detail.empty()) return err("Frame grab failed.");
    return err("Frame grab failed: " + detail);
  }
  if (::rename(partial.c_str(), target.c_str()) != 0) {
    // The reason is read before discard, whose own system calls may change errno.
    const std::string reason = std::strerror(errno);
    discard();
    return err("Frame grab failed: " + reason);
  }
  return target;
}

// Exceptions end here as a failed outcome, so they do not reach the caller of the command.
Outcome capture_note_frame_command(App& app, const CallArgs& args) {
  try {
    auto frame = capture_note_frame(app, *app.state, args.text("outputDir"), args.text("sourcePath"),
                                    args.number("atSeconds"), kFrameGrabAllowance);
    if (!frame) return Outcome::fail(frame.error());
    return Outcome::value_of(*frame);
  } catch (const std::exception& error) {
    return Outcome::fail(fmt::format("Frame task failed: {}", error.what()));
  }
}

}  // namespace vl
