// Errors as values: Result<T> holds either a T or an Error whose message
// begins "Failed to ..." where the system names an action. FatalError is the
// one exception of the runtime: an unrecoverable stop of the calling thread's
// work ("Failed to create pulse directory: <reason>"), caught only where the
// runtime says so (pulse firing, an agent's process or thread entry).
//
// Thread-safety: plain values.
#pragma once

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace mav {

struct Error {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

struct Unit {};

// The outcome of an operation that returns nothing on success.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT
  static Status Ok() { return {}; }
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool ok_ = true;
};

class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Stops the calling thread's work with "<what>: <detail>".
[[noreturn]] void fatal(const std::string& what, const std::string& detail);

}  // namespace mav
