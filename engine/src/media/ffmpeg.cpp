/*
 * Runs the FFmpeg tools for renders and turns their failures into short messages. Single encodes
 * go through run_encode_with, which may repeat a failed run with the arguments from
 * select_encoder. Piped renders go through run_pipe_pair: the encoder starts first, run_decoder
 * then lets each decoder write into the same pipe, and closing the last write end tells the
 * encoder that its input is over. The order in which pipe ends are closed matters, because a write
 * end left open keeps its reader waiting.
 */
#include "media/ffmpeg.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "setup/context.h"
#include "media/encode.h"
#include "base/files.h"
#include "base/text.h"
#include "base/tool_args.h"
#include "base/utf8.h"

namespace vl {

// ---- input arguments ---------------------------------------------------------------------

Result<std::vector<std::string>> input_args_with(ToolVersionMemo& memo, const std::string& source,
                                                 const std::string& tool) {
  auto found = memo.find(tool);
  bool above_6 = false;
  if (found != memo.end()) {
    above_6 = found->second;
  } else {
    auto run = run_tool(tool, {"-version"});
    // A tool that could not start is not remembered, so the next call asks again.
    if (!run.ok()) return err(run.error());
    above_6 = version_text_above_6(utf8_lossy(run->stdout_bytes));
    memo.emplace(tool, above_6);
  }
  if (above_6) return std::vector<std::string>{"-autorotate", "-i", source};
  return std::vector<std::string>{"-autorotate", "1", "-i", source};
}

Result<std::vector<std::string>> run_ffmpeg(EngineRunContext& ctx, const std::string& source,
                                            const std::string& tool) {
  return input_args_with(ctx.decoder_is_modern, source, tool);
}

// ---- encodes ------------------------------------------------------------------------------

Result<ToolOutput> run_encode_with(const std::string& encoder, std::vector<std::string>& notices,
                                   const std::vector<std::string>& args) {
  auto first = run_tool(encoder, args);
  // A tool that never started is returned as it is; only a run that ended in failure is a case for
  // other arguments.
  if (!first.ok() || first->success()) return first;
  auto replacement = select_encoder(args);
  // No replacement means there is nothing different to try, so the caller gets the first failure.
  if (!replacement) return first;
  notices.emplace_back(kSoftwareRetryNotice);
  return run_tool(encoder, *replacement);
}

Result<ToolOutput> run_encode(EngineRunContext& ctx, const std::vector<std::string>& args) {
  return run_encode_with(ctx.encoder_program, ctx.pending_lines, args);
}

// ---- failure texts ------------------------------------------------------------------------

namespace {

// Words that tool messages must not show, longest first; stored scrambled.
const std::vector<std::string>& stored_words() {
  static const std::vector<std::string> words = {
      unscramble_literal("\x2c\x33\x3e\x29\x2e\x3b\x38\x2e\x28\x3b\x34\x29\x3c\x35\x28\x37"),
      unscramble_literal("\x2c\x33\x3e\x29\x2e\x3b\x38\x3e\x3f\x2e\x3f\x39\x2e"),
      unscramble_literal("\x2c\x33\x3e\x29\x2e\x3b\x38"),
      unscramble_literal("\x3e\x3f\x29\x32\x3b\x31\x3f"),
      unscramble_literal("\x74\x2e\x28\x3c"),
  };
  return words;
}

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool folded_match(std::string_view text, size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (fold(text[at + k]) != fold(word[k])) return false;
  return true;
}

}  // namespace

std::string mask_stored_words(std::string_view text) {
  std::string current(text);
  for (const auto& word : stored_words()) {
    // An empty word would match at every position without moving i forward, and the loop would not
    // end.
    if (word.empty()) continue;
    std::string next;
    next.reserve(current.size());
    size_t i = 0;
    while (i < current.size()) {
      if (folded_match(current, i, word)) {
        next += "[helper]";
        i += word.size();
      } else {
        next += current[i++];
      }
    }
    // The next word searches the already masked text, which is why a longer word must come before
    // any shorter one it contains.
    current = std::move(next);
  }
  return current;
}

std::string tool_error_excerpt(std::string_view text, size_t n) {
  return mask_stored_words(last_lines(text, n));
}

// ---- piped renders ------------------------------------------------------------------------

namespace {

// One decoder run with its standard output on a duplicate of `pipe_write`. Returns false when
// it failed, with its standard error (or the start failure) in `failure`.
bool run_decoder(const std::string& tool, const std::vector<std::string>& args, int pipe_write,
                 std::string& failure) {
  // The duplicate can be closed after the spawn while the caller's pipe_write stays open, so the
  // encoder sees no end of input between two decoders. The minimum of 3 keeps it clear of the
  // standard descriptors.
  FdGuard dup_fd(fcntl(pipe_write, F_DUPFD_CLOEXEC, 3));
  if (dup_fd.fd < 0) {
    failure = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    failure = tool + " failed to start: " + std::strerror(errno);
    return false;
  }
  FdGuard err_read(err_pipe[0]), err_write(err_pipe[1]);
  auto pid = spawn_tool(tool, args, {-1, dup_fd.fd, err_write.fd});
  dup_fd.reset();
  // The parent's copy must go before the read below, or read_to_end would never reach the end of
  // the pipe.
  err_write.reset();
  if (!pid.ok()) {
    failure = pid.error();
    return false;
  }
  // Reading comes before waiting: a child that fills the error pipe would block and never exit.
  std::string err_text = read_to_end(err_read.fd);
  int status = 0;
  if (!wait_child(pid.value(), status)) {
    failure = tool + " failed: " + std::strerror(errno);
    return false;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  failure = utf8_lossy(err_text);
  return false;
}

}  // namespace

Result<PipeRun> run_pipe_pair(const std::string& tool,
                              const std::vector<std::vector<std::string>>& decoders,
                              const std::vector<std::string>& encoder) {
  int in_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return err(tool + " failed to start: no stdin");
  FdGuard in_read(in_pipe[0]), in_write(in_pipe[1]);
  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return err(tool + " failed to start: no stderr");
  FdGuard err_read(err_pipe[0]), err_write(err_pipe[1]);

  auto enc = spawn_tool(tool, encoder, {in_read.fd, -1, err_write.fd});
  // With the parent's read end closed, a decoder writing after the encoder has died gets a broken
  // pipe instead of blocking.
  in_read.reset();
  err_write.reset();
  if (!enc.ok()) return err(enc.error());

  std::string enc_err;
  // The encoder's error output is drained while the decoders run. Otherwise a full error pipe
  // would stall the encoder, then the frame pipe, then the decoder.
  std::thread reader([&enc_err, fd = err_read.fd] { enc_err = read_to_end(fd); });

  std::string failure;
  bool decoder_failed = false;
  for (const auto& dec : decoders) {
    if (!run_decoder(tool, dec, in_write.fd, failure)) {
      decoder_failed = true;
      break;
    }
  }
  // This is the last write end in the parent; the encoder can finish only once it is closed, so it
  // must come before wait_child.
  in_write.reset();
  if (decoder_failed) ::kill(enc.value(), SIGKILL);  // the encoder's own id, never a group

  int status = 0;
  bool waited = wait_child(enc.value(), status);
  // Saved at once, because joining the thread may change errno.
  int wait_errno = errno;
  reader.join();
  if (!waited) return err(tool + " failed: " + std::strerror(wait_errno));

  bool exited = WIFEXITED(status);
  int code = exited ? WEXITSTATUS(status) : 1;
  // An encoder that exited with its own error is reported even if a decoder failed too, since the
  // decoder's broken pipe may be just the result. An encoder killed above has not exited normally,
  // so that case goes on to the decoder's message.
  if (!decoder_failed || (exited && code != 0))
    return PipeRun{code, utf8_lossy(enc_err)};
  return err("part failed: " + tool_error_excerpt(failure, 4));
}

std::string frame_select_expr(const std::vector<uint32_t>& indices, int64_t offset) {
  std::string out;
  for (size_t i = 0; i < indices.size(); ++i) {
    if (i > 0) out += '+';
    // Widened before adding, so a negative offset cannot wrap: indices 3 and 7 with offset -2 give
    // "eq(n,1)+eq(n,5)".
    out += "eq(n," + std::to_string(static_cast<int64_t>(indices[i]) + offset) + ")";
  }
  return out;
}

std::string truncate_utf16(std::string_view text) {
  // Walk the UTF-8 text, counting UTF-16 units; a cut inside a surrogate pair keeps a lone
  // high surrogate, which decodes to U+FFFD.
  std::string valid = utf8_lossy(text);
  size_t units = 0;
  size_t i = 0;
  while (i < valid.size()) {
    unsigned char c = static_cast<unsigned char>(valid[i]);
    // The lead byte alone gives the length, which relies on the text having been made valid UTF-8
    // above.
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    size_t need = len == 4 ? 2 : 1;
    // A four-byte character needs two units. After 139 units it would reach 141, so it is replaced
    // by U+FFFD; after exactly 140 the text is simply cut.
    if (units + need > 140) {
      if (units < 140) return valid.substr(0, i) + "\xEF\xBF\xBD";
      return valid.substr(0, i);
    }
    units += need;
    i += len;
  }
  return valid;
}

}  // namespace vl
