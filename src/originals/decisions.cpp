/*
 * Loads, changes and saves a job's answers per proxy folder. The parse runs the text through
 * CountingIterator into nlohmann's SAX parser, which drives DecisionsReader; the reader ends with
 * either a filled answers map or an error text. The runtime caches the answers of one job at a
 * time, identified by answers_file. Storing an answer happens under the originals lock: a changed
 * copy of the cached answers goes to disk, then into the cache, and after that the job's originals
 * store is updated, saved and cached too.
 */
#include "originals/decisions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/command.h"
#include "core/runtime_state.h"
#include "jobfiles/job_file_read.h"
#include "base/files.h"
#include "base/result.h"
#include "jobfiles/originals_store.h"
#include "originals/store_save.h"
#include "core/json_text.h"
#include "core/paths.h"

namespace vl {

namespace {

// A char iterator that remembers how far the parser has read, so that errors found by the SAX
// handler can name their line and column.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  const char* base = nullptr;
  // Points to a counter outside the iterator, so copies made by the parser all report to the same
  // place.
  size_t* furthest = nullptr;

  reference operator*() const {
    // Counts characters read, so reading index 4 gives 5. Reading an earlier character again must
    // not lower the count.
    size_t offset = static_cast<size_t>(at - base) + 1;
    if (offset > *furthest) *furthest = offset;
    return *at;
  }
  CountingIterator& operator++() {
    ++at;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++at;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return at == other.at; }
  bool operator!=(const CountingIterator& other) const { return at != other.at; }
};

std::string with_position(std::string_view text, size_t offset, const std::string& message) {
  offset = std::min(offset, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", message, line, offset - line_start);
}

// Reads the decisions object event by event.
class DecisionsReader {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  // Keeps a view of the text and a reference to the counter, so both must outlive the reader.
  DecisionsReader(std::string_view text, const size_t& furthest) : text_(text), furthest_(furthest) {}

  std::map<std::string, FolderAnswer> answers;
  // Set where a callback returns false, which stops the parser, so the first error is the one
  // reported.
  std::string error;

  bool null() { return scalar("null", nullptr); }
  bool boolean(bool value) { return scalar(value ? "boolean `true`" : "boolean `false`", nullptr); }
  bool number_integer(number_integer_t value) { return scalar(fmt::format("integer `{}`", value), nullptr); }
  bool number_unsigned(number_unsigned_t value) { return scalar(fmt::format("integer `{}`", value), nullptr); }
  bool number_float(number_float_t value, const string_t&) { return scalar(fmt::format("floating point `{}`", value), nullptr); }
  // The description is built for accepted strings too. dump() throws on broken UTF-8, but the
  // parser has already refused such strings. It must also run before scalar, which may move the
  // text out of value.
  bool string(string_t& value) { return scalar(fmt::format("string {}", nlohmann::json(value).dump()), &value); }
  bool binary(binary_t&) { return scalar("bytes", nullptr); }

  bool start_object(std::size_t) {
    if (modes_.empty()) {
      if (done_) return fail("trailing characters");
      modes_.push_back(Mode::top);
      return true;
    }
    switch (modes_.back()) {
      case Mode::top:
        modes_.push_back(Mode::answer_object);
        begin_answer();
        return true;
      case Mode::skip:
        ++skip_depth_;
        return true;
      default:
        return value_start("map");
    }
  }

  // The mode is popped first because end_skip and member_done look at the container around the one
  // just closed.
  bool end_object() {
    Mode mode = modes_.back();
    modes_.pop_back();
    if (mode == Mode::skip) return end_skip();
    if (mode == Mode::answer_object) {
      // Neither member is required in this form: one that never came keeps its FolderAnswer
      // default.
      answers[folder_] = std::move(answer_);
      return true;
    }
    done_ = true;  // the top object
    return true;
  }

  bool start_array(std::size_t) {
    if (modes_.empty()) return fail("invalid type: sequence, expected a map of proxy folders");
    switch (modes_.back()) {
      case Mode::top:
        modes_.push_back(Mode::answer_array);
        begin_answer();
        return true;
      case Mode::skip:
        ++skip_depth_;
        return true;
      case Mode::answer_object:
        if (member_ == Member::folders) {
          modes_.push_back(Mode::folders);
          return true;
        }
        if (member_ == Member::unknown) return begin_skip();
        return fail("invalid type: sequence, expected a string");
      case Mode::answer_array:
        // Element 0 is the decision and element 1 the folder list, so index 1 is the one place
        // where an array fits.
        if (element_ == 1) {
          modes_.push_back(Mode::folders);
          return true;
        }
        return value_start("sequence");
      default:
        return fail("invalid type: sequence, expected a string");
    }
  }

  bool end_array() {
    Mode mode = modes_.back();
    modes_.pop_back();
    if (mode == Mode::skip) return end_skip();
    if (mode == Mode::folders) return member_done();
    // The two-element form of an answer.
    if (element_ < 2) {
      // An answer of ["asked", ["/a"]] moves element_ to 1 at the string and to 2 at the end of
      // the inner array, and passes. ["asked"] stops at 1 and fails here.
      return fail(fmt::format("invalid length {}, expected struct FolderAnswer with 2 elements", element_));
    }
    answers[folder_] = std::move(answer_);
    return true;
  }

  bool key(string_t& name) {
    switch (modes_.back()) {
      case Mode::top:
        folder_ = name;
        return true;
      case Mode::answer_object:
        // The name only selects member_; the value arrives in a later callback, which uses member_
        // to store, skip or refuse it. The seen flags are cleared by begin_answer, so a repeat
        // counts within one answer only.
        if (name == "decision") {
          if (seen_decision_) return fail("duplicate field `decision`");
          seen_decision_ = true;
          member_ = Member::decision;
        } else if (name == "originalsFolders") {
          if (seen_folders_) return fail("duplicate field `originalsFolders`");
          seen_folders_ = true;
          member_ = Member::folders;
        } else {
          member_ = Member::unknown;
        }
        return true;
      default:
        return true;  // keys inside a skipped value
    }
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string what = e.what();
    // Malformed JSON ends here with the parser's own message, reworded; with_position is used only
    // for errors the reader itself raises.
    error = json_error_words(what);
    return false;
  }

 private:
  enum class Mode { top, answer_object, answer_array, folders, skip };
  enum class Member { decision, folders, unknown };

  // Must run when an answer opens, or members, flags and the element count of the previous folder
  // would carry over.
  void begin_answer() {
    answer_ = FolderAnswer{};
    seen_decision_ = seen_folders_ = false;
    member_ = Member::unknown;
    element_ = 0;
  }

  // Starts ignoring an unknown member's container. For {"x": [1]} the depth is 1 at the brace and
  // 2 at the bracket; the two closings bring it back to 0, and end_skip then returns to the
  // answer.
  bool begin_skip() {
    modes_.push_back(Mode::skip);
    skip_depth_ = 1;
    return true;
  }

  bool end_skip() {
    if (--skip_depth_ > 0) {
      // The caller has already popped the skip mode; it goes back while outer levels of the
      // ignored value are still open.
      modes_.push_back(Mode::skip);
      return true;
    }
    return member_done();
  }

  // A map or sequence where the answer expects something else.
  bool value_start(const char* kind) {
    Mode mode = modes_.back();
    if (mode == Mode::answer_object) {
      // An unknown member may hold a value of any shape, so it is skipped instead of refused.
      if (member_ == Member::unknown) return begin_skip();
      return fail(fmt::format("invalid type: {}, expected {}", kind, member_ == Member::decision ? "a string" : "a sequence"));
    }
    if (mode == Mode::answer_array) {
      if (element_ >= 2) return fail("invalid length 3, expected struct FolderAnswer with 2 elements");
      return fail(fmt::format("invalid type: {}, expected {}", kind, element_ == 0 ? "a string" : "a sequence"));
    }
    return fail(fmt::format("invalid type: {}, expected a string", kind));
  }

  // The end of one member of an answer object or one element of an answer array.
  bool member_done() {
    // Runs after the finished value's mode is popped, so the back is the enclosing answer. Only
    // the array form counts its parts; the object form goes by key.
    if (!modes_.empty() && modes_.back() == Mode::answer_array) ++element_;
    return true;
  }

  // Common path of every callback for a plain value. `what` words the value for error messages,
  // and `text` is non-null for strings alone, which is how other types are told apart. A stored
  // string is moved out of the parser's buffer.
  bool scalar(const std::string& what, std::string* text) {
    if (modes_.empty()) {
      if (done_) return fail("trailing characters");
      return fail(fmt::format("invalid type: {}, expected a map of proxy folders", what));
    }
    switch (modes_.back()) {
      case Mode::top:
        return fail(fmt::format("invalid type: {}, expected struct FolderAnswer", what));
      case Mode::skip:
        return true;
      case Mode::folders:
        if (!text) return fail(fmt::format("invalid type: {}, expected a string", what));
        answer_.originals_folders.push_back(std::move(*text));
        return true;
      case Mode::answer_object:
        // A plain value is complete at once, so it needs no skip mode.
        if (member_ == Member::unknown) return true;
        if (member_ == Member::folders) return fail(fmt::format("invalid type: {}, expected a sequence", what));
        if (!text) return fail(fmt::format("invalid type: {}, expected a string", what));
        answer_.decision = std::move(*text);
        return true;
      case Mode::answer_array:
        if (element_ >= 2) return fail("invalid length 3, expected struct FolderAnswer with 2 elements");
        if (element_ == 1) return fail(fmt::format("invalid type: {}, expected a sequence", what));
        if (!text) return fail(fmt::format("invalid type: {}, expected a string", what));
        answer_.decision = std::move(*text);
        ++element_;
        return true;
    }
    return true;
  }

  bool fail(const std::string& message) {
    // The position is how far the parser has read, which can lie past the offending value: in
    // {"a":5} the number ends only when the brace after it is read, so the error names column 7.
    error = with_position(text_, furthest_, message);
    return false;
  }

  std::string_view text_;
  const size_t& furthest_;
  // The open containers, innermost last; empty before the top object opens and after it closes.
  std::vector<Mode> modes_;
  bool done_ = false;
  std::string folder_;
  FolderAnswer answer_;
  Member member_ = Member::unknown;
  bool seen_decision_ = false;
  bool seen_folders_ = false;
  size_t element_ = 0;
  // Open containers inside an ignored value, its outermost included; modes_ holds a single skip
  // entry for all of them.
  int skip_depth_ = 0;
};

// Replaces the decisions file: a fresh temporary beside it (a stale one is unlinked, never
// followed), written, flushed and renamed over the file, then the folder flushed.
Status replace_decisions_file(const std::string& path, const std::string& bytes) {
  auto parent = parent_path(path);
  auto name = file_name_of(path);
  if (!parent || parent->empty() || !name) return err("Invalid originals preference path");
  std::error_code ec;
  std::filesystem::create_directories(*parent, ec);
  if (ec) return err(ec.message());
  // The later calls work relative to this descriptor, so they stay in the same folder even if its
  // path changes meanwhile. O_NOFOLLOW refuses a folder that is itself a symbolic link.
  FdGuard dir(::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return err(std::strerror(errno));
  // originals-decisions.json → originals-decisions.json.tmp
  const std::string temporary = *name + ".tmp";
  if (::unlinkat(dir.fd, temporary.c_str(), 0) != 0 && errno != ENOENT) return err(std::strerror(errno));
  // O_EXCL makes the open fail if the name has appeared again since the unlink, so the bytes go
  // only into a file created here.
  FdGuard out(::openat(dir.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.fd < 0) return err(std::strerror(errno));
  size_t written = 0;
  // write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
  // remaining 6. An interrupted call is simply repeated.
  while (written < bytes.size()) {
    ssize_t n = ::write(out.fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because unlinkat may overwrite errno.
      int e = errno;
      ::unlinkat(dir.fd, temporary.c_str(), 0);
      return err(std::strerror(e));
    }
    written += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the real name on an
  // incomplete file.
  if (::fsync(out.fd) != 0) {
    int e = errno;
    ::unlinkat(dir.fd, temporary.c_str(), 0);
    return err(std::strerror(e));
  }
  out.reset();
  if (::renameat(dir.fd, temporary.c_str(), dir.fd, name->c_str()) != 0) return err(std::strerror(errno));
  // The rename is a change to the folder, so it takes a flush of the folder to make it last
  // through a crash.
  if (::fsync(dir.fd) != 0) return err(std::strerror(errno));
  return {};
}

// Whether `path` lies directly in `folder` (compared as paths).
bool directly_in(const std::string& path, const std::string& folder) {
  // For the folder /p, /p/a.mp4 counts and /p/sub/b.mp4 does not. A path without a parent never
  // counts.
  auto parent = parent_path(path);
  return parent && same_path(*parent, folder);
}

}  // namespace

Result<std::map<std::string, FolderAnswer>> parse_originals_decisions(std::string_view text) {
  // Checks the whole text before the reader starts, so this error wins over any the reader would
  // find.
  if (auto deep = json_nesting_error(text)) return err(*deep);
  size_t furthest = 0;
  DecisionsReader reader(text, furthest);
  CountingIterator first{text.data(), text.data(), &furthest};
  // Comparison looks at `at` alone; this end iterator is never read from.
  CountingIterator last{text.data() + text.size(), text.data(), &furthest};
  bool ok = nlohmann::json::sax_parse(first, last, &reader);
  if (!ok) return err(reader.error.empty() ? with_position(text, furthest, "invalid decisions file") : reader.error);
  return std::move(reader.answers);
}

std::string originals_decisions_json(const std::map<std::string, FolderAnswer>& answers) {
  nlohmann::json top = nlohmann::json::object();
  for (const auto& [folder, answer] : answers) {
    top[folder] = {{"decision", answer.decision}, {"originalsFolders", answer.originals_folders}};
  }
  // Non-ASCII text is written as it is, and bytes that are not valid UTF-8 become the replacement
  // character, where the default handler would throw.
  return top.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status read_originals_decisions(OriginalsRuntime& runtime, const std::string& job_folder) {
  const std::string path = child_path(job_folder, kDecisionsFile);
  // The cache is trusted by path alone, so a change made to the file by something else goes unseen
  // while the same job stays loaded.
  if (runtime.answers_file && (*runtime.answers_file == path || same_path(*runtime.answers_file, path))) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    runtime.folder_answers.clear();
    // Recorded without a file too: the next call returns early, and apply_proxy_set_answer takes
    // its write path from here.
    runtime.answers_file = path;
    return {};
  }
  auto bytes = read_job_file_limited(path, kJobFileReadCap);
  if (!bytes) return err(bytes.error());
  auto answers = parse_originals_decisions(*bytes);
  if (!answers) return err(answers.error());
  runtime.folder_answers = std::move(*answers);
  runtime.answers_file = path;
  return {};
}

Status apply_proxy_set_answer(RuntimeState& state, const std::string& job_folder, const std::string& folder,
                              const std::string& decision, const std::vector<std::string>& originals_folders) {
  if (decision != "originals" && decision != "located" && decision != "asked") {
    return err("Unknown proxy-folder answer.");
  }
  // Held to the end, so that the decisions file, the originals store and both caches change as one
  // step for other holders of the lock.
  auto guard = state.originals_store.lock();
  OriginalsRuntime* runtime = &state.originals_store.value;
  if (auto loaded = read_originals_decisions(*runtime, job_folder); !loaded) return loaded;
  // Works on a copy so that a failed write leaves the cache equal to what was loaded.
  auto answers = runtime->folder_answers;
  answers[folder] = FolderAnswer{decision, originals_folders};
  if (auto written = replace_decisions_file(*runtime->answers_file, originals_decisions_json(answers)); !written) {
    return written;
  }
  runtime->folder_answers = std::move(answers);

  auto store = read_originals_registry(job_folder);
  if (!store) return err(store.error());
  add_manual_folders(*store, originals_folders);
  // Only a proxy set already in the store takes the answer; none is created here.
  if (auto set = store->proxy_sets.find(folder); set != store->proxy_sets.end()) set->second.answer = decision;
  if (decision == "originals") {
    // Reviews are keyed by analysed path, so this drops those of the proxies lying directly in the
    // answered folder. The other two answers keep them.
    std::erase_if(store->reviews, [&](const auto& entry) { return directly_in(entry.first, folder); });
  }
  if (auto saved = save_originals_store(job_folder, *store); !saved) return saved;
  // Cached only after the save succeeded; scan_and_link_originals takes its store from this map.
  runtime->job_stores[job_folder] = std::move(*store);
  return {};
}

Outcome answer_proxy_set(App& app, const CallArgs& args) {
  auto stored = apply_proxy_set_answer(*app.state, args.text("outputDir"), args.text("folder"), args.text("decision"),
                                       args.texts("originalsFolders"));
  if (!stored) return Outcome::fail(stored.error());
  return Outcome::null();
}

}  // namespace vl
