/*
 * Sends bytes straight to descriptors 1 and 2, and builds each line complete with its line feed
 * before writing.
 */
#include "base/writer.h"

#include "base/files.h"

namespace vl {

bool StdoutWriter::write(std::string_view bytes) { return write_all_fd(1, bytes); }
bool StderrWriter::write(std::string_view bytes) { return write_all_fd(2, bytes); }

void print_line(Writer& writer, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line += '\n';
  // The results are not passed on, so callers do not learn of a failed write.
  writer.write(line);
  writer.flush();
}

void print_stderr_line(std::string_view text) {
  StderrWriter err;
  print_line(err, text);
}

}  // namespace vl
