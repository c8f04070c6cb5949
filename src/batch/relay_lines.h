/*
 * Splits a descriptor's bytes into lines on the calling thread, carrying an unfinished line from
 * one read to the next.
 */
#pragma once
// The line reader of the relay (a template, so the benchmark and the pumps share it).
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/utf8.h"

namespace vl {

template <class OnLine>
void read_pipe_lines(int fd, OnLine on_line) {
  char buf[8192];
  std::string pending;
  auto deliver = [&](std::string_view raw) {
    // Runs on whole lines only, so a "\r\n" or multi-byte character split between two reads stays
    // intact.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    on_line(utf8_lossy(raw));
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n', start)) {
      if (pending.empty()) {
        deliver(chunk.substr(start, nl - start));
      } else {
        // Completes a line begun in an earlier read: "ab" then "c\nd" delivers "abc" and leaves
        // "d" pending.
        pending.append(chunk.substr(start, nl - start));
        deliver(pending);
        pending.clear();
      }
      start = nl + 1;
    }
    pending.append(chunk.substr(start));
  }
  if (!pending.empty()) deliver(pending);
  ::close(fd);
}

}  // namespace vl
