// LogProvider is how the canary engine and the API client reach the log. Printf checks its
// format at compile time, captures copies of the values and hands them on; formatting happens
// later, on the log's writer task. Implementations must be safe to call from any task.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "logwrap/logmsg.h"

namespace corvane::logwrap {

class LogProvider {
 public:
  virtual ~LogProvider() = default;

  // Printf queues a message at level and returns; it waits only while the log's queue is full.
  template <typename... Args>
  void Printf(Level level, fmt::format_string<Args...> format, Args&&... args) {
    fmt::string_view f = format;
    queueMsg(logMsg(level, std::string_view(f.data(), f.size()), std::forward<Args>(args)...));
  }

  // CloseLog writes everything queued so far and closes the log.
  virtual void CloseLog() = 0;

 private:
  virtual void queueMsg(logMsg msg) = 0;
};

}  // namespace corvane::logwrap
