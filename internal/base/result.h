// Errors as values: Error, Status and Result<T>.
//
// An Error carries its message, an optional identity (a pointer to a static
// ErrorCode) and an optional errno. Wrap() prefixes a context and keeps both,
// so a fixed error stays recognisable through any number of layers:
//   Wrap("reading config", err)  ->  "reading config: <cause>"
// Value types; thread-compatible.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qovi {

// Identity of a fixed error value. Define one as a namespace-scope constant
// and compare with Error::Is.
struct ErrorCode {
  const char* name;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, const ErrorCode* code = nullptr, int sys_errno = 0)
      : message_(std::move(message)), code_(code), errno_(sys_errno) {}

  // "<what>: <strerror(err)>", remembering err (e.g. "open /x: no such file or directory").
  static Error FromErrno(std::string_view what, int err);

  const std::string& message() const noexcept { return message_; }
  const ErrorCode* code() const noexcept { return code_; }
  int sys_errno() const noexcept { return errno_; }

  bool Is(const ErrorCode& c) const noexcept { return code_ == &c; }
  bool IsNotFound() const noexcept { return errno_ == ENOENT; }

 private:
  std::string message_;
  const ErrorCode* code_ = nullptr;
  int errno_ = 0;
};

// "<context>: <cause>", keeping the cause's code and errno.
Error Wrap(std::string_view context, const Error& cause);

// strerror text with a lower case first letter (e.g. "no such file or
// directory"), as every error of the system words a system error.
std::string ErrnoText(int err);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const noexcept { return !e_.has_value(); }
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status OkStatus() { return Status(); }

}  // namespace qovi

// Returns the error of a Status / Result expression from the enclosing function.
#define QOVI_RETURN_IF_ERROR(expr)            \
  do {                                        \
    auto qovi_status_ = (expr);               \
    if (!qovi_status_.ok()) {                 \
      return std::move(qovi_status_).error(); \
    }                                         \
  } while (0)
