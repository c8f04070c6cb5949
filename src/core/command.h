#pragma once
// What a command body receives and answers. The dispatcher has decoded every declared key
// before a body runs, so the typed readers below never fail for declared keys.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vl {

struct App;

// A body's answer: a JSON value, or one error sentence for the page.
struct Outcome {
  bool ok = true;
  nlohmann::ordered_json value;  // null when the command has nothing to return
  std::string error;
  static Outcome value_of(nlohmann::ordered_json v) { return Outcome{true, std::move(v), {}}; }
  static Outcome null() { return Outcome{true, nullptr, {}}; }
  static Outcome fail(std::string sentence) { return Outcome{false, nullptr, std::move(sentence)}; }
};

// The page's argument object after decoding.
class CallArgs {
 public:
  explicit CallArgs(nlohmann::json raw, uint64_t job_generation = 0, uint64_t stop_requests = 0)
      : raw_(std::move(raw)), job_generation_(job_generation), stop_requests_(stop_requests) {}
  // The runtime state's job_generation when the dispatcher received the call.
  uint64_t job_generation_at_dispatch() const { return job_generation_; }
  // The runtime state's stop_requests when the dispatcher received the call: a batch stop asked
  // for after that cancels the start this call asks for.
  uint64_t stop_requests_at_dispatch() const { return stop_requests_; }
  const nlohmann::json& raw() const { return raw_; }
  std::string text(const std::string& key) const { return raw_.at(key).get<std::string>(); }
  std::vector<std::string> texts(const std::string& key) const {
    return raw_.at(key).get<std::vector<std::string>>();
  }
  double number(const std::string& key) const { return raw_.at(key).get<double>(); }
  uint64_t count(const std::string& key) const { return raw_.at(key).get<uint64_t>(); }
  bool boolean(const std::string& key) const { return raw_.at(key).get<bool>(); }
  std::optional<std::string> opt_text(const std::string& key) const {
    if (!present(key)) return std::nullopt;
    return raw_.at(key).get<std::string>();
  }
  std::optional<bool> opt_boolean(const std::string& key) const {
    if (!present(key)) return std::nullopt;
    return raw_.at(key).get<bool>();
  }
  std::optional<uint64_t> opt_count(const std::string& key) const {
    if (!present(key)) return std::nullopt;
    return raw_.at(key).get<uint64_t>();
  }
  // Any JSON (null kept) or a record, unchanged.
  const nlohmann::json& value(const std::string& key) const { return raw_.at(key); }
  // Present and not null.
  bool present(const std::string& key) const {
    return raw_.is_object() && raw_.contains(key) && !raw_.at(key).is_null();
  }

 private:
  nlohmann::json raw_;
  uint64_t job_generation_ = 0;
  uint64_t stop_requests_ = 0;
};

using CommandBody = Outcome (*)(App& app, const CallArgs& args);

}  // namespace vl
