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

 private:
  friend Result<std::shared_ptr<JobHold>> hold_job(const std::string& job_folder);
  JobHold(std::string key, std::string folder, int fd) : key_(std::move(key)), folder_(std::move(folder)), fd_(fd) {}
  std::string key_;
  std::string folder_;
  int fd_ = -1;
};

// Holds the job folder for this instance (shared with any hold this process already has on it),
// or refuses with one sentence naming the other Velloran that holds it. Never waits.
Result<std::shared_ptr<JobHold>> hold_job(const std::string& job_folder);

// The refusal hold_job would give because another Velloran holds the job, without holding it
// (nothing is created or written); none when no other instance holds it.
std::optional<std::string> job_held_elsewhere(const std::string& job_folder);

}  // namespace vl
