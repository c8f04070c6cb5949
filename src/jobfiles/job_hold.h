#pragma once
// The job hold: one Velloran instance at a time works in a job folder. The job lock serialises
// single writes; the hold keeps a second instance out for as long as this one has the job open
// for writing (loaded, saving, exporting or running a batch), so that two instances never
// interleave their saves, batches and exports in one folder.
//
// The hold is an open-file-description lock (fcntl F_OFD_SETLK) on a hold file at the top of
// the job folder, plus a record of the holder (pid, host, start) in that file. The kernel drops
// the lock when the holding process ends, however it ends, so a killed instance's hold is taken
// over at once. On a network file system that passes fcntl locks to its server (NFS) the hold
// also works between machines. Where the file system has no such locks (the lock call answers
// ENOLCK, EOPNOTSUPP or ENOSYS, as some SMB and FUSE mounts do) only the record is left: a
// holder on this machine is still recognised by its pid, but one on another machine cannot be
// told from a stale record there and is not kept out.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace vl {

// The hold file at the top of a job folder.
inline constexpr const char* kJobHoldName = ".velloran-job-hold";

// A held job; the threads of this process share one per job folder, released with the last copy.
class JobHold {
 public:
  JobHold(const JobHold&) = delete;
  JobHold& operator=(const JobHold&) = delete;
  ~JobHold();
  // The job folder as first held.
  const std::string& folder() const { return folder_; }
  // Whether the job is still at its folder: false once the folder was moved away, removed or
  // its disk unplugged, when what its place holds (if anything) is no longer the held folder.
  bool in_place() const;
  // The sentence that tells of a damaged hold file this hold set aside; empty when there was none.
  const std::string& repair_note() const { return repair_note_; }

 private:
  friend Result<std::shared_ptr<JobHold>> hold_job(const std::string& job_folder);
  JobHold(std::string key, std::string folder, int fd);
  std::string key_;
  std::string folder_;
  int fd_ = -1;
  // The held folder's identity, and the hold file's (the same hold reached through another path
  // of the folder is this one).
  dev_t folder_dev_ = 0;
  ino_t folder_ino_ = 0;
  bool folder_known_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool known_ = false;
  std::string repair_note_;
};

// Holds the job folder for this instance (shared with any hold this process already has on it),
// or refuses with one sentence: naming the other Velloran that holds it, or why the job cannot be
// worked on where it is (a read-only volume, a folder too deep for its files, a held folder that
// was moved away). Whatever else stands at the hold file's place (a folder, a named pipe, a link,
// a file that cannot be opened) is damage: it is set aside and a new hold file made. Never waits.
Result<std::shared_ptr<JobHold>> hold_job(const std::string& job_folder);

// The refusal hold_job would give because another Velloran holds the job, without holding it
// (nothing is created or written); none when no other instance holds it.
std::optional<std::string> job_held_elsewhere(const std::string& job_folder);

// The refusal for a job whose held folder was moved or removed while this instance worked in it.
std::string moved_job_refusal(const std::string& job_folder);

// Whether this instance holds the job folder and that folder is no longer in place: nothing may
// be made at its old place again (no folder, no file).
bool held_job_moved(const std::string& job_folder);

}  // namespace vl
