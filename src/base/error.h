// Error values and Result<T>, the return type of every fallible operation.
// An Error carries a message and, optionally, the error it wraps, so callers
// can test the chain with Is(). Errors are immutable values; copying is cheap
// and they are safe to share between threads.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessaro::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A sentinel is an error with an identity: Is() matches it anywhere in a chain.
  static Error Sentinel(std::string message);
  // Wrap builds an error whose text is `message` (normally "<context>: " plus the
  // cause's text) and whose cause stays recoverable.
  static Error Wrap(std::string message, const Error& cause);

  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  // True iff this error or one it wraps is the sentinel `target`.
  bool Is(const Error& target) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const int> identity_;
};

// Errorf formats a message with fmt syntax.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wrapf formats "<prefix>" and appends the cause's message, keeping the cause.
// Wrapf(err, "load config: ") gives "load config: <err>".
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> prefix, Args&&... args) {
  return Error::Wrap(fmt::format(prefix, std::forward<Args>(args)...) + cause.Message(), cause);
}

struct Unexpected {
  Error error;
};
inline Unexpected Err(Error e) { return Unexpected{std::move(e)}; }
inline Unexpected Err(std::string message) { return Unexpected{Error(std::move(message))}; }

// Result<T> has the interface of std::expected<T, Error>.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, Result> &&
                                                    !std::is_same_v<std::decay_t<U>, Unexpected>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : T(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Unexpected u) : err_(std::move(u.error)) {}  // NOLINT
  bool has_value() const { return !err_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;
inline Status Ok() { return {}; }

}  // namespace tessaro::base

template <>
struct fmt::formatter<tessaro::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tessaro::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
