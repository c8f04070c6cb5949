#pragma once
// Where the engine's progress and event lines go: a sink, the standard outputs, a collected
// text, and one line at a time.
#include <string>
#include <string_view>

namespace vl {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual bool write(std::string_view bytes) = 0;
  virtual bool flush() = 0;
};

// Collects everything written; for tests and for queued lines.
class StringWriter : public Writer {
 public:
  bool write(std::string_view bytes) override { text.append(bytes); return true; }
  bool flush() override { return true; }
  std::string text;
};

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

// The text and a line feed in one write, then a flush.
void print_line(Writer& writer, std::string_view text);
// The same on standard error.
void print_stderr_line(std::string_view text);

}  // namespace vl
