#pragma once
// What a stopped engine run must not leave behind: the process groups of the programs it
// started and the temporary files and folders it was writing.
//
// Tracking is off until the engine's entry turns it on, so other users of the same code (the
// app, the tests that call the engine's parts directly) are not affected.
#include <sys/types.h>

#include <csignal>

#include <functional>
#include <mutex>
#include <string>

#include "base/result.h"

namespace vl {

// Turns tracking on and starts the thread that acts on SIGTERM and SIGINT: it kills the
// process groups of our children, removes the tracked files and folders, and then ends the
// process with that same signal. Call once, at the start of the run.
void end_run_cleanly_on_signals();
bool leftover_tracking_on();

// Held while a child is started and registered, or a tracked file is created, so that a stop
// never falls between the two. Empty (owns nothing) while tracking is off.
std::unique_lock<std::mutex> lock_leftovers();
// True once a stop has begun: nothing new may be started or created.
bool run_is_stopping();

// Child process groups (the group id is the child's pid). Call with the lock held.
void track_child_group(pid_t pgid);
// After the child was waited for (or could not be); takes the lock itself.
void forget_child_group(pid_t pgid);

// A file this run created and owns: removed on a stop while its name still names that very
// file (same device and inode), so a file renamed into place or replaced by someone else's
// stays. Its folder is kept open, so the file is found where it is also after someone moved or
// renamed that folder (or one above it) away. Call with the lock held.
void track_file(const std::string& path, dev_t dev, ino_t ino);

// Removes a file of ours: a tracked one where it is now (in its folder, wherever that was moved)
// while it is still that very file, then no longer tracked; any other by its path.
void remove_own_file(const std::string& path);

// A folder removed with everything in it on a stop, while the guard lives.
class TrackedFolder {
 public:
  explicit TrackedFolder(std::string path);
  ~TrackedFolder();
  TrackedFolder(const TrackedFolder&) = delete;
  TrackedFolder& operator=(const TrackedFolder&) = delete;

 private:
  std::string path_;
};

// Whether a process with this id exists (read from the system's process table; nothing is
// ever sent to it).
bool process_exists(pid_t pid);

// In a child between fork and exec: asks the system to send it the signal (SIGKILL unless told)
// when the thread that started it ends (on Linux; elsewhere nothing). Only async-signal-safe calls.
void die_with_parent(int sig = SIGKILL);

// Removes what earlier runs that were killed outright left: in `folder`, the regular files
// whose name `owner_of` maps to the id of a process that no longer exists (0: not such a
// file). Returns the count.
size_t remove_files_of_dead_processes(const std::string& folder,
                                      const std::function<pid_t(const std::string& name)>& owner_of);
// The decimal process id in name[from, to), or 0 when that is not one.
pid_t pid_in_name(const std::string& name, size_t from, size_t to);

}  // namespace vl
