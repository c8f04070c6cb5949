#pragma once
// Shared helpers of the job-file tests: the worker executable, environment switches, sparse
// files and the state of a job folder on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "jobfiles/digest.h"
#include "platform/self_path.h"
#include "support/fixtures.h"

namespace vltest {

// Worker processes started by the library in this test process run the staged app.
inline void use_staged_worker() { vl::set_self_executable_path(VL_STAGED_EXE); }

// Sets (or with no value unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A sparse file of the given size (reads as zeros).
inline void make_sparse_file(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

inline bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Names in a folder that start with the prefix.
inline std::vector<std::string> names_with_prefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& name : list_dir(dir))
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  return out;
}

}  // namespace vltest
