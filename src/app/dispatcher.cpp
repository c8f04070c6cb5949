#include "app/dispatcher.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/app.h"
#include "core/runtime_state.h"
#include "app/command_table.h"
#include "app/decode.h"
#include "core/json_text.h"
#include "core/unicode_text.h"

namespace vl {

// (a named namespace: the dispatcher's state holds two of them, and a type in an unnamed
// namespace as a member of a type outside it is a warning where the file is compiled in a batch)
namespace dispatch {

// Threads started on demand up to a limit, fed from one FIFO queue. With a limit of one it is a
// serial queue: tasks run one at a time in submission order.
class WorkQueue {
 public:
  explicit WorkQueue(size_t max_threads) : max_threads_(max_threads) {}
  ~WorkQueue() { stop(); }

  // False once the queue is stopping (the task is dropped).
  bool submit(std::function<void()> task) {
    bool run_here = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return false;
      queue_.push_back(std::move(task));
      // Every idle thread takes one queued task; start another thread when they are not enough.
      if (queue_.size() > idle_ && threads_.size() < max_threads_) {
        try {
          threads_.emplace_back([this] { loop(); });
        } catch (const std::system_error&) {
          run_here = threads_.empty();  // no thread at all: never leave the task unrun
        }
      }
    }
    cv_.notify_one();
    if (run_here) drain_here();
    return true;
  }

  // Drops tasks that have not started, waits for running ones and ends the threads.
  void stop() {
    std::vector<std::thread> threads;
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      dropped.swap(queue_);
      threads.swap(threads_);
    }
    cv_.notify_all();
    dropped.clear();
    for (auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id())
        t.detach();  // stopped from one of its own tasks
      else
        t.join();
    }
  }

 private:
  static void run(std::function<void()>& task) {
    try {
      task();
    } catch (const std::exception& e) {
      fmt::print(stderr, "Velloran: a background task failed: {}\n", e.what());
    } catch (...) {
      fmt::print(stderr, "Velloran: a background task failed.\n");
    }
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      while (!stopping_ && queue_.empty()) {
        ++idle_;
        cv_.wait(lock);
        --idle_;
      }
      if (stopping_) return;
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run(task);
      task = nullptr;
      lock.lock();
    }
  }

  void drain_here() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty() || !threads_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      run(task);
    }
  }

  const size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace dispatch

namespace {

// The longest command name an unknown-command sentence quotes whole (characters).
constexpr size_t kQuotedNameChars = 64;

// A failure sentence quotes at most a short prefix of any long text the arguments hold.
void shorten_quoted_args(std::string& sentence, const nlohmann::json& args) {
  constexpr size_t kLongText = 120;
  // Every text of the arguments, walked without recursion (their nesting is bounded already).
  std::vector<const nlohmann::json*> pending{&args};
  while (!pending.empty()) {
    const nlohmann::json* value = pending.back();
    pending.pop_back();
    if (value->is_structured()) {
      for (const auto& item : *value) pending.push_back(&item);
      continue;
    }
    if (!value->is_string()) continue;
    const std::string& text = value->get_ref<const std::string&>();
    if (text.size() <= kLongText || sentence.size() < text.size()) continue;
    const std::string quoted = short_quote(text);
    for (size_t at = sentence.find(text); at != std::string::npos; at = sentence.find(text, at + quoted.size())) {
      sentence.replace(at, text.size(), quoted);
    }
  }
}

// What the runtime state said when the call arrived, before it waited for a thread.
struct Arrival {
  uint64_t job_generation = 0;
  uint64_t stop_requests = 0;
};

Outcome execute_body(App& app, const CommandSpec& spec, const nlohmann::json& args, Arrival arrival);

Outcome execute(App& app, const CommandSpec& spec, const nlohmann::json& args, Arrival arrival) {
  Outcome outcome = execute_body(app, spec, args, arrival);
  if (!outcome.ok) shorten_quoted_args(outcome.error, args);
  return outcome;
}

// Why the call cannot reach its body (no runtime state, or arguments that do not decode); none
// when it can.
std::optional<std::string> refusal(App& app, const CommandSpec& spec, const nlohmann::json& args) {
  if (spec.takes_state && !app.state)
    return fmt::format("invalid args `state` for command `{}`: the runtime state is not registered", spec.name);
  return decode_args(spec.name, spec.keys, args);
}

CallArgs call_args(const nlohmann::json& args, Arrival arrival) {
  return CallArgs(args.is_object() ? args : nlohmann::json::object(), arrival.job_generation, arrival.stop_requests);
}

Outcome execute_body(App& app, const CommandSpec& spec, const nlohmann::json& args, Arrival arrival) {
  if (auto refused = refusal(app, spec, args)) return Outcome::fail(std::move(*refused));
  try {
    return spec.body(app, call_args(args, arrival));
  } catch (const std::exception& e) {
    return Outcome::fail(fmt::format("Velloran could not finish {}: {}", spec.name, e.what()));
  } catch (...) {
    return Outcome::fail(fmt::format("Velloran could not finish {}: {}", spec.name, "unknown error"));
  }
}

}  // namespace

struct Dispatcher::Impl {
  Impl(App& a, std::vector<CommandSpec> t) : app(a), table(std::move(t)) {
    for (size_t i = 0; i < table.size(); ++i) index.emplace(table[i].name, i);
  }

  // Hands the answer to the main thread.
  void answer(platform::ReplyFn reply, bool ok, std::string text) {
    auto deliver = [reply = std::move(reply), ok, text = std::move(text)] { reply(ok, text); };
    if (app.platform.desktop != nullptr)
      app.platform.desktop->post_to_main(std::move(deliver));
    else
      deliver();
  }

  // A main-loop command: its body starts on the main loop and leaves the answer to the platform.
  void start_on_main_loop(const CommandSpec& spec, const nlohmann::json& args, Arrival arrival,
                          platform::ReplyFn reply) {
    if (auto refused = refusal(app, spec, args)) {
      shorten_quoted_args(*refused, args);
      return answer(std::move(reply), false, std::move(*refused));
    }
    auto start = [&app = app, body = spec.main_loop_body, call = call_args(args, arrival),
                  reply = std::move(reply)]() mutable { body(app, call, std::move(reply)); };
    if (app.platform.desktop != nullptr)
      app.platform.desktop->post_to_main(std::move(start));
    else
      start();
  }

  void run(const CommandSpec& spec, const nlohmann::json& args, Arrival arrival, platform::ReplyFn& reply) {
    Outcome outcome = execute(app, spec, args, arrival);
    if (outcome.ok) {
      if (auto deep = json_nesting_error(outcome.value)) outcome = Outcome::fail(std::move(*deep));
    }
    if (outcome.ok)
      answer(std::move(reply), true,
             outcome.value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    else
      answer(std::move(reply), false, std::move(outcome.error));
  }

  App& app;
  const std::vector<CommandSpec> table;
  std::unordered_map<std::string, size_t> index;
  // Stopped in this order: synchronous bodies may still hand work to the pool.
  dispatch::WorkQueue serial{1};
  dispatch::WorkQueue pool{kMaxPoolThreads};
};

Dispatcher::Dispatcher(App& app) : Dispatcher(app, command_table()) {}

Dispatcher::Dispatcher(App& app, std::vector<CommandSpec> table)
    : impl_(std::make_unique<Impl>(app, std::move(table))) {}

Dispatcher::~Dispatcher() {
  impl_->serial.stop();
  impl_->pool.stop();
}

bool Dispatcher::invoke(const std::string& cmd, const nlohmann::json& args, platform::ReplyFn reply) {
  auto it = impl_->index.find(cmd);
  if (it == impl_->index.end()) {
    // The name is quoted, not echoed: a page or panel can send any length of it.
    impl_->answer(std::move(reply), false, fmt::format("command {} not found", short_quote(cmd, kQuotedNameChars)));
    return false;
  }
  const CommandSpec& spec = impl_->table[it->second];
  Impl* impl = impl_.get();
  // Read as the call arrives, before it waits for a thread: work that must not outlive the
  // loaded job compares it later.
  Arrival arrival;
  if (impl_->app.state) {
    arrival.job_generation = impl_->app.state->job_generation.load();
    arrival.stop_requests = impl_->app.state->stop_requests.load();
  }
  if (spec.run == RunMode::main_loop) {
    impl_->start_on_main_loop(spec, args, arrival, std::move(reply));
    return true;
  }
  auto task = [impl, &spec, args, arrival, reply = std::move(reply)]() mutable { impl->run(spec, args, arrival, reply); };
  dispatch::WorkQueue& queue = spec.run == RunMode::sync ? impl_->serial : impl_->pool;
  queue.submit(std::move(task));
  return true;
}

void Dispatcher::spawn_blocking(std::function<void()> work) { impl_->pool.submit(std::move(work)); }

void spawn_blocking(App& app, std::function<void()> work) {
  if (app.dispatcher) {
    app.dispatcher->spawn_blocking(std::move(work));
  } else {
    std::thread(std::move(work)).detach();
  }
}

}  // namespace vl
