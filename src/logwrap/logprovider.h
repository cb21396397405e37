// LogProvider is how the canary engine and the API client reach the log. Printf checks its
// format at compile time, captures copies of the values and hands them on; formatting happens
// later, on the log's writer task. Implementations must be safe to call from any task.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace corvane::logwrap {

// logMsg is one queued message: its level, its format, and its values captured by value.
struct logMsg {
  int level = 0;
  std::string_view format;              // a format literal: it outlives every message
  std::function<std::string()> render;  // applies format to the captured values
  std::string Text() const { return render ? render() : fmt::vformat(format, fmt::format_args()); }
};

namespace detail {
// Texts are copied when queued, so a caller's buffer may go away before the writer runs.
template <typename T>
using captured =
    std::conditional_t<std::is_convertible_v<const std::decay_t<T>&, std::string_view> &&
                           !std::is_same_v<std::decay_t<T>, std::string>,
                       std::string, std::decay_t<T>>;
}  // namespace detail

class LogProvider {
 public:
  virtual ~LogProvider() = default;

  // Printf queues a message at level (0 DEBUG, 1 INFO, 2 WARNING) and returns; it waits only
  // while the log's queue is full.
  template <typename... Args>
  void Printf(int level, fmt::format_string<Args...> format, Args&&... args) {
    fmt::string_view fs = format;
    std::string_view f(fs.data(), fs.size());
    logMsg msg{level, f, {}};
    if constexpr (sizeof...(Args) > 0) {
      msg.render = [f,
                    values = std::tuple<detail::captured<Args>...>(std::forward<Args>(args)...)]() {
        return std::apply(
            [f](const auto&... v) { return fmt::vformat(f, fmt::make_format_args(v...)); }, values);
      };
    }
    queueMsg(std::move(msg));
  }

  // CloseLog writes everything queued so far and closes the log.
  virtual void CloseLog() = 0;

 private:
  virtual void queueMsg(logMsg msg) = 0;
};

}  // namespace corvane::logwrap
