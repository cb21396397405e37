// logwrap is the service's one log: callers queue levelled messages with Printf and go on (one
// below the configured level is not even queued); a single writer task formats them, filters
// them by level and appends them to the file, rotates
// the file at wall-clock boundaries and prunes old files. Built once by the run phase and shared
// by every task: Printf is safe from any task, CloseLog is called once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "logwrap/logprovider.h"

namespace corvane::logwrap {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// GetLogLevelValue turns "DEBUG", "INFO" or "WARNING" (exactly) into its level.
Result<Level> GetLogLevelValue(const std::string& text);

// Rotation boundaries are the whole multiples of the period counted from 0001-01-01 00:00:00 UTC.
// FirstRotationDelay is the wait from construction at now to the first boundary strictly after
// it. NextRotationDelay is the wait armed after a rotation that finished at now: to the boundary
// after the nearest one (halfway goes to the later), so a late rotation skips a boundary. The
// period must be positive.
std::chrono::nanoseconds FirstRotationDelay(SysTime now, std::chrono::nanoseconds period);
std::chrono::nanoseconds NextRotationDelay(SysTime now, std::chrono::nanoseconds period);

// FormatLogLine is one line of the file: "2024/03/01 12:00:05.250000 INFO text", in UTC with the
// microseconds cut, ending in exactly one newline.
std::string FormatLogLine(SysTime t, std::string_view levelName, std::string_view text);

class LogWrap;

// WriterHooks let tests and benchmarks watch or hold up the writer. Both run on the writer task.
struct WriterHooks {
  // taken runs when a message taken off the queue is about to be written; finish is the
  // writer's finish order, so a hook may hold the writer until CloseLog.
  std::function<void(const logMsg&, std::stop_token finish)> taken;
  // rotated runs after each rotation, pruning included, before the next one is armed.
  std::function<void(std::stop_token finish)> rotated;
};

// NewLogger parses the rotation and retention periods, checks them and the level, opens logFile
// for appending and starts the writer. Errors: "error parsing duration out of \"<text>\": ...",
// "logRotation must be positive: \"<text>\"", "logRotation must be at least 1s: \"<text>\"",
// "logRetention must not be bigger than logRotation",
// "failed to match DEBUG, INFO, or WARNING in LogLevel", "error opening <path> for append: ...".
Result<std::shared_ptr<LogWrap>> NewLogger(const std::string& logFile, Level logLevel,
                                           const std::string& logRotationStr,
                                           const std::string& logRetentionStr,
                                           WriterHooks hooks = {});

// CheckLogger reports what NewLogger would refuse in these settings, in its words, without
// creating or changing a file: the two periods, and whether this process could open logFile for
// appending (an existing file is opened without O_CREAT and closed unwritten; for a missing one
// the rights on its directory decide). A FIFO nobody reads passes: NewLogger would wait on it.
std::optional<Error> CheckLogger(const std::string& logFile, const std::string& logRotationStr,
                                 const std::string& logRetentionStr);

class LogWrap final : public LogProvider {
 public:
  LogWrap(const LogWrap&) = delete;
  LogWrap& operator=(const LogWrap&) = delete;
  // The destructor closes the log if CloseLog was not called.
  ~LogWrap() override;

  // CloseLog writes every message already queued, stops the writer and closes the file. It
  // blocks until that is done. Messages queued after it has begun are dropped.
  void CloseLog() override;

  // CloseLogUntil is CloseLog that waits for the writer only until the deadline: false when the
  // writer had not finished by then (a log device that takes no writes), leaving the writer and
  // the file as they are. Later calls wait again.
  bool CloseLogUntil(std::chrono::steady_clock::time_point deadline);

  // PrintfUntil is Printf that waits for room in the queue only until the deadline; false when
  // the message was dropped because the queue stayed full.
  template <typename... Args>
  bool PrintfUntil(std::chrono::steady_clock::time_point deadline, Level level,
                   fmt::format_string<Args...> format, Args&&... args) {
    fmt::string_view f = format;
    return queueUntil(
        logMsg(level, std::string_view(f.data(), f.size()), std::forward<Args>(args)...), deadline);
  }

  // PrintfLastUntil is PrintfUntil for the log's last message: it comes after every message whose
  // Printf had begun, and every later one is dropped, whoever logs it. The wait for those already
  // on their way to the queue counts against the deadline too.
  template <typename... Args>
  bool PrintfLastUntil(std::chrono::steady_clock::time_point deadline, Level level,
                       fmt::format_string<Args...> format, Args&&... args) {
    fmt::string_view f = format;
    return queueLast(
        logMsg(level, std::string_view(f.data(), f.size()), std::forward<Args>(args)...), deadline);
  }

 private:
  friend Result<std::shared_ptr<LogWrap>> NewLogger(const std::string&, Level, const std::string&,
                                                    const std::string&, WriterHooks);
  LogWrap(std::string logFileName, Level logLevel, std::chrono::nanoseconds logRotation,
          std::chrono::nanoseconds logRetention, WriterHooks hooks);

  void queueMsg(logMsg msg) override;
  bool queueUntil(logMsg msg, std::chrono::steady_clock::time_point deadline);
  bool queueLast(logMsg msg, std::chrono::steady_clock::time_point deadline);
  // leave ends a call's passage through the gate below.
  void leave();
  bool closeLog(std::optional<std::chrono::steady_clock::time_point> deadline);

  // Writer task.
  void msgQueueProcess(std::stop_token finish);
  void writeBatch(std::vector<logMsg>& batch, std::stop_token finish);
  void write(const logMsg& msg, std::stop_token finish);
  void printfPrivate(const logMsg& msg);
  std::optional<Error> openLog();
  void rotateLog();
  void cleanOldLogs();
  void warn(const std::string& text);
  void armRotation(std::chrono::nanoseconds delay);
  void putStamp(char* out);

  const std::string logFileName;
  const Level logLevel;
  const std::chrono::nanoseconds logRotation;
  const std::chrono::nanoseconds logRetention;
  const WriterHooks hooks;
  Channel<logMsg> msgQueue{1000};
  std::atomic<bool> closing{false};  // set by CloseLog or the last message: later ones are dropped
  // entering counts the calls between their look at closing and the end of their Send, so that
  // the last message can wait for those that passed before it.
  std::atomic<int> entering{0};
  std::mutex gateMu;  // guards nothing: pairs gateClear's wait with the notify of the last leave
  std::condition_variable gateClear;
  std::mutex endMu;
  std::condition_variable ended;
  bool writerEnded = true;  // guarded by endMu: false while the writer task runs

  // Owned by the writer task; CloseLog touches them only after it ended.
  int logFile = -1;
  std::chrono::steady_clock::time_point rotateAt;
  fmt::memory_buffer line;  // reused for every line
  // The stamp up to the seconds' dot, "YYYY/MM/DD HH:MM:SS.", for stampSecond: lines within one
  // second differ only in their microseconds.
  std::int64_t stampSecond = std::numeric_limits<std::int64_t>::min();
  char stampPrefix[20] = {};

  std::jthread writer;  // last: it stops before the members it uses go
};

}  // namespace corvane::logwrap
