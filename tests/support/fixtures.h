#pragma once
// Test support: generated media fixtures and runs of the staged executable.
#include <functional>
#include <map>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace vltest {

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;      // exit status, or -1 when killed by a signal
};

// This process's environment with changes applied: "NAME=value" sets NAME, a bare "NAME"
// removes it.
std::vector<std::string> environment_with(const std::vector<std::string>& changes);

// Runs a program (no shell) with arguments and extra environment entries ("NAME=value");
// an entry "NAME=" with no '=' value removes NAME. Standard input is /dev/null.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {},
                          const std::string& cwd = "");

// The staged executable and the folder that holds it and the FFmpeg copies.
std::string staged_exe();
std::string stage_dir();
std::string source_dir();

// Runs the staged executable.
ProcessResult run_velloran(const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {});

// Generates (once per build tree) a media file with the staged vl-render from the given
// ffmpeg arguments placed between "-y -hide_banner -loglevel error" and the output path.
// The name keys the cache: same name, same file. Returns the file's path. A source that needs a
// library the bundle's FFmpeg build leaves out (speech synthesis) is made with `program`
// instead, e.g. the system's "ffmpeg" (found on PATH).
std::string make_clip(const std::string& name, const std::vector<std::string>& ffmpeg_args,
                      const std::string& program = "");

// A fresh empty folder under the build tree's scratch area, unique per call.
std::string fresh_dir(const std::string& label);
// A fresh folder <label>/Drop holding `count` copies of the clip, named clip0000.mov onwards.
std::string clip_copies_folder(const std::string& clip, int count, const std::string& label);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
// Writes the file, creating its folder and the folder's missing parents first.
void place_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
std::vector<std::string> list_dir(const std::string& path);  // names, sorted
// Creates the folder and its missing parents (throws when it cannot).
void make_dirs(const std::string& path);
// The app's support folder under a home folder.
std::string app_support_dir(const std::string& home);
// The pids of processes whose command line mentions the text (an engine or FFmpeg run names its
// clip's path); a process that has ended but is not reaped yet has an empty command line.
std::vector<int> processes_mentioning(const std::string& text);

// Waits until the condition holds, checking it every 10 ms for at most `seconds` (a generous
// bound, so a loaded machine only makes the wait longer); true when it held.
bool eventually(const std::function<bool()>& condition, int seconds = 60);

// Marks a file immutable for the life of the object (nobody, root included, may delete or change
// it); held() is false where the file system or the user cannot set the flag.
class Immutable {
 public:
  explicit Immutable(std::string path);
  ~Immutable();
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool held() const { return held_; }

 private:
  std::string path_;
  bool held_ = false;
};

// Splits text at line feeds (no empty last element for a trailing line feed).
std::vector<std::string> split_lines(const std::string& text);

// Sets HOME for the life of the object and puts the old value back.
class HomeOverride {
 public:
  explicit HomeOverride(const std::string& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeOverride() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  HomeOverride(const HomeOverride&) = delete;
  HomeOverride& operator=(const HomeOverride&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace vltest
