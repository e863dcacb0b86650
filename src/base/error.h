// Errors are values: an Error is either empty (no error) or a shared, immutable
// message with an optional wrapped cause. Sentinel errors are compared by identity
// (Is), never by text, and Is sees through wrapping.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace orv {

class Error {
 public:
  Error() = default;

  static Error New(std::string message);
  // A new error whose text is `message` and whose cause is `cause` (Go's %w).
  static Error Wrap(std::string message, Error cause);
  // An error carrying a numeric system code (errno, or a Windows error number).
  static Error WithCode(std::string message, int code);

  explicit operator bool() const { return data_ != nullptr; }
  const std::string& message() const;
  Error cause() const;
  // The system code of this error or the first wrapped one that has one; 0 if none.
  int code() const;

  // True when this error or any error it wraps is `target` (identity, not text).
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.data_ == b.data_; }

 private:
  struct Data {
    std::string message;
    std::shared_ptr<const Data> cause;
    int code = 0;
  };
  explicit Error(std::shared_ptr<const Data> d) : data_(std::move(d)) {}
  std::shared_ptr<const Data> data_;
};

// A value or an error: the shape of every fallible operation at a module edge.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}           // NOLINT(implicit)
  Result(Error error) : v_(std::move(error)) {}       // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// errno as an error value, with the system's text ("connection refused" style).
Error ErrnoError(int err, std::string_view prefix = {});

}  // namespace orv
