/*
 * Lets a function return a T or an Error through implicit conversions, so both a plain value and
 * err("...") can follow return. Callers must test ok() before value(), * or ->, because reading an
 * empty optional is undefined behaviour. The void form has no value to look for and keeps a flag
 * instead.
 */
#pragma once
// A value or one error sentence: the engine's way of returning failures.
#include <optional>
#include <string>
#include <utility>

namespace vl {

// A type of its own, so that Result<std::string> can tell a failure from a text value.
struct Error {
  std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error e) : error_(std::move(e.message)) {}
  // Success depends on the value alone; an Error with an empty message still counts as a failure.
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<T> value_;
  std::string error_;
};

// For operations that return nothing or an error.
template <>
class Result<void> {
 public:
  Result() = default;
  Result(Error e) : failed_(true), error_(std::move(e.message)) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  bool failed_ = false;
  std::string error_;
};

using Status = Result<void>;

}  // namespace vl
