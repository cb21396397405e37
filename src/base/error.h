// base holds what every module shares: the error chain, Result, durations, integers, channels,
// tickers, cancellable sleeps and certificate pools. Everything here is safe to share between
// tasks unless its comment says otherwise.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane {

// Error is a message and an optional wrapped cause. Its text is the whole chain, outermost
// first, because a wrapping message prints its cause's text. Copies share one state, so a fixed
// error value can be recognised by identity with Is().
class Error {
 public:
  explicit Error(std::string text) : state(std::make_shared<State>(State{std::move(text), {}})) {}
  Error(std::string text, Error cause)
      : state(std::make_shared<State>(State{std::move(text), cause.state})) {}

  const std::string& Text() const { return state->text; }
  // Cause returns the wrapped error, if any.
  std::optional<Error> Cause() const {
    if (!state->cause) return std::nullopt;
    return Error(state->cause);
  }
  // Is reports whether this error or one of its causes is the very value target.
  bool Is(const Error& target) const {
    for (auto s = state; s; s = s->cause)
      if (s == target.state) return true;
    return false;
  }
  // Errors compare by text, so tests can compare against a freshly built value.
  friend bool operator==(const Error& a, const Error& b) { return a.Text() == b.Text(); }

 private:
  struct State {
    std::string text;
    std::shared_ptr<const State> cause;
  };
  explicit Error(std::shared_ptr<const State> s) : state(std::move(s)) {}
  std::shared_ptr<const State> state;
};

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.Text(); }

namespace detail {
template <typename T>
std::optional<Error> lastError(const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    return v;
  } else {
    return std::nullopt;
  }
}
}  // namespace detail

// Errorf formats a message with fmt. An Error among the values is printed as its text and kept
// as the cause (the last one wins), which is how errors are wrapped: Errorf("ctx: {}", err).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::vformat(format, fmt::make_format_args(args...));
  std::optional<Error> cause;
  ((cause = detail::lastError(args) ? detail::lastError(args) : cause), ...);
  if (cause) return Error(std::move(text), *cause);
  return Error(std::move(text));
}

// Result holds a value or an Error, like the part of std::expected<T, Error> that is used here.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(Error e) : v(std::in_place_index<1>, std::move(e)) {}
  template <typename U = T, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                        !std::is_same_v<std::decay_t<U>, Error> &&
                                                        !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v(std::in_place_index<0>, std::forward<U>(value)) {}

  bool has_value() const { return v.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v); }
  const T& value() const& { return std::get<0>(v); }
  T&& value() && { return std::get<0>(std::move(v)); }
  const Error& error() const { return std::get<1>(v); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v;
};

// Fatal writes the message and a newline to standard error and ends the process with status 2.
[[noreturn]] void Fatal(const std::string& message);

}  // namespace corvane

template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
  auto format(const corvane::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
