#pragma once
// Where the engine's progress and event lines go.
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

}  // namespace vl
