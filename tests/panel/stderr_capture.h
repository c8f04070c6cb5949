#pragma once
// Captures what this process writes to standard error (file descriptor 2) while the object
// lives; text() reads what arrived so far.
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "support/fixtures.h"

namespace vltest {

class StderrCapture {
 public:
  StderrCapture() : path_(fresh_dir("stderr") + "/stderr.txt") {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string text() const { return read_file(path_); }

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace vltest
