#pragma once
// Small shared operations of the engine: program runs, files and folders, line output.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/text.h"
#include "base/writer.h"

namespace vl {

// Standard output (file descriptor 1), unbuffered writes.
class StdoutWriter : public Writer {
 public:
  bool write(std::string_view bytes) override;
  bool flush() override { return true; }
};

// Standard error (file descriptor 2), unbuffered writes.
class StderrWriter : public Writer {
 public:
  bool write(std::string_view bytes) override;
  bool flush() override { return true; }
};

struct ToolOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool exited_normally = false;
  uint8_t exit_code = 0;
  bool success() const { return exited_normally && exit_code == 0; }
};

// Runs a program directly (no shell), stdin closed, both outputs captured concurrently.
Result<ToolOutput> run_tool(const std::string& program, const std::vector<std::string>& args);

// Owns a file descriptor: closed on reset() and when the guard goes.
struct FdGuard {
  int fd = -1;
  FdGuard() = default;
  explicit FdGuard(int f) : fd(f) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() { reset(); }
  void reset();
};

// What a started program's standard streams are joined to: a descriptor of ours, or -1 for
// /dev/null.
struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

// How a started program runs besides its streams.
struct SpawnOptions {
  // Leads a process group of its own (group id = its pid), so it and its children can be
  // signalled together without touching ours.
  bool new_process_group = false;
  // "NAME=value" entries added to our environment (replacing any of the same name).
  std::vector<std::string> extra_env;
  // When not 0: the child gets this signal when the thread that started it ends (this process
  // killed included), and ends at once when we were gone before that request took hold. The
  // starting thread must wait for the child.
  int parent_death_signal = 0;
};

// Starts a program directly (no shell) on those streams, with the default SIGPIPE action, and
// returns its process id. The caller closes its own copies of the child's ends and waits.
Result<pid_t> spawn_tool(const std::string& program, const std::vector<std::string>& args,
                         const ChildStreams& streams, const SpawnOptions& options = {});

// Waits for a child, again after interruptions. False on failure, with errno set.
bool wait_child(pid_t pid, int& status);

// Writes all the bytes, again after interruptions. False on an error, with errno set.
bool write_all_fd(int fd, std::string_view bytes);

// Reads up to `want` bytes, again after interruptions, and returns how many came: fewer only
// at the end of the data (`error` then gets 0) or on a read error (`error` gets its errno).
size_t read_fully(int fd, void* buf, size_t want, int* error = nullptr);

// The whole content of a regular file of at most `cap` bytes (opened without blocking, so a
// FIFO cannot hold us up); none for anything else or on any error. With `follow_links` false a
// symbolic link at the path is refused.
std::optional<std::string> read_regular_file(const std::string& path, uint64_t cap,
                                             bool follow_links);

// Everything readable from a descriptor up to its end (or up to a read error, whose errno goes
// to `error` when given; it is left alone otherwise).
std::string read_to_end(int fd, int* error = nullptr);

// Creates a folder and its missing parents (mode 0777 less the umask); an error unless the
// path ends up a folder. Below a kept folder (keep_folder) nothing is made once that folder is
// no longer the one it was: the error is then the system's text for a missing folder.
Status make_folders(const std::string& dir);

// From now on make_folders makes nothing below `root` while root is not the very folder it is
// now (same device and inode): a job folder moved or removed while the engine works in it is
// never made again at its old place. One folder for the process; the engine's run sets it.
void keep_folder(const std::string& root);

void print_line(Writer& writer, std::string_view text);
// JSON values of the non-blank lines that parse and are neither null nor false.
std::vector<JsonValue> parse_json_lines(const std::vector<std::string_view>& lines);
std::string default_cache_dir();

}  // namespace vl
