#pragma once
// A client of build/vl-test-driver: starts it (in its own process group, with a fresh HOME
// unless one is given), sends JSON lines and reads what comes back: answers by id, events,
// platform acts and standard error.
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace vltest {

// Every field has its default, so a test names only the ones it sets.
struct DriverOptions {
  std::string exe{};                       // --exe; empty: the staged velloran
  bool no_entropy = false;                 // --no-entropy
  std::vector<std::string> process_args{}; // after "--"
  std::string home{};                      // HOME; empty: a fresh folder
  std::vector<std::string> env{};          // extra "NAME=value" entries ("NAME" removes it)
  std::vector<std::string> launcher{};     // a program (found on PATH) and arguments that run the
                                           // driver, e.g. {"setpriv", "--reuid=65534", …}
};

struct DriverAnswer {
  bool ok = false;
  nlohmann::json value;  // the reply (ok)
  nlohmann::ordered_json ordered;  // the same reply with its members in the order they were sent
  std::string error;     // the error sentence (not ok)
};

class Driver {
 public:
  explicit Driver(DriverOptions options = {});
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  const std::string& home() const { return home_; }
  // The driver's process id (it leads its own process group).
  pid_t pid() const { return pid_; }

  // A page command, an internal operation, and a wait for an event. Each waits for its answer
  // (a safety limit of 180 s answers "no answer from the driver": a whole clip run on a busy
  // machine can take a minute).
  DriverAnswer cmd(const std::string& name, const nlohmann::json& args = nlohmann::json::object());
  DriverAnswer fn(const std::string& name, const nlohmann::json& args = nlohmann::json::object());
  DriverAnswer wait_event(const std::string& name, int timeout_ms = 5000);
  // Sends a raw line (a line feed is added); false when the driver's input took it not whole.
  bool send_line(const std::string& line);

  // Every output line that is not an answer, in order ({"event":…} and {"platform":…}).
  std::vector<nlohmann::json> notes() const;
  // Every answer line ({"id":…,"reply"|"error":…}) read so far, in order.
  std::vector<nlohmann::json> answers() const;
  std::vector<nlohmann::json> platform_acts() const;
  std::vector<nlohmann::json> events(const std::string& name) const;
  // Waits (safety limit 180 s) until a note matches; true when one did.
  bool wait_note(const std::function<bool(const nlohmann::json&)>& match);
  bool wait_exit_act();  // {"platform":"exit",…}

  // Standard error so far, and a wait until it holds `text` (safety limit 180 s).
  std::string err() const;
  std::vector<std::string> err_lines() const;
  bool wait_err(const std::string& text);

  // Closes standard input and waits for the process (killed after the safety limit); the
  // exit status, or -1 for a signal.
  int close_and_wait();
  // Waits for the process to end by itself; the exit status, or -1 (signal or safety limit).
  int wait_exit();

 private:
  DriverAnswer request(const std::string& kind, const std::string& name, const nlohmann::json& args);
  void read_stdout();
  void read_stderr();
  int reap(bool kill_after_limit);

  std::string home_;
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::thread out_reader_, err_reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  long next_id_ = 1;
  std::vector<nlohmann::json> answers_;
  std::vector<std::string> answer_texts_;  // the answer lines as read, beside answers_
  std::vector<nlohmann::json> notes_;
  std::string err_;
  bool out_closed_ = false;
  bool err_closed_ = false;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace vltest
