#include "corvane/run.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "base/os.h"
#include "corvane/wiring.h"
#include "logwrap/logwrap.h"

namespace corvane {
namespace {

// blockSignals holds SIGINT for sigwait on this task only: every task started from here inherits
// the blocked mask, so the signal is never delivered to a worker. A peer that hangs up mid-write
// must cost that send an error, not end the process.
sigset_t blockSignals() {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return interrupt;
}

// The start's messages for the log, shared with its check.
Result<logwrap::Level> logLevel(const configfile::LoggingConfig& logging) {
  auto level = logwrap::GetLogLevelValue(logging.TopLogLevel);
  if (!level) return Error("error converting configuration log level: " + level.error().Text());
  return *level;
}

Error logOpenError(const Error& cause) { return Error("error opening the log: " + cause.Text()); }

std::shared_ptr<logwrap::LogWrap> openLog(const configfile::LoggingConfig& logging) {
  auto level = logLevel(logging);
  if (!level) Fatal(level.error().Text());
  auto opened =
      logwrap::NewLogger(logging.TopLevelLog, *level, logging.Rotation, logging.Retention);
  if (!opened) Fatal(logOpenError(opened.error()).Text());
  return *opened;
}

// hostName asks the system unless the command line gave one.
Result<std::string> hostName(const std::string& spoof) {
  if (!spoof.empty()) return spoof;
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0)
    return Errorf("error calling gethostname(): {}", ErrnoText(errno));
  return std::string(buf);
}

// warnAboutBacklog: each search tick hands out one canary per target and each period adds one,
// so without a tick shorter than the period the canaries not found at once are never caught up.
void warnAboutBacklog(const configfile::TimerConfig& timers, logwrap::LogWrap& log) {
  if (timers.SearchTick < timers.IngestionPeriod) return;
  log.Printf(logwrap::Level::Warning,
             "SearchTick {} is not below IngestionPeriod {}: canaries not found at their first "
             "search will pile up and reported latencies will drift upward",
             FormatDuration(timers.SearchTick), FormatDuration(timers.IngestionPeriod));
}

// trimAbove: a page handed back costs a fault when it is used again, so a heap is trimmed only
// once megabytes lie free in it; a small service never pays for it.
constexpr std::size_t trimAbove = 4 << 20;

// waitForInterrupt also looks at the heap every second: the network loops' heaps are carved by
// thousands of short TLS exchanges around a few long-lived records, and the pages freed between
// those stay with the process until they are handed back.
void waitForInterrupt(const sigset_t& interrupt) {
  const timespec every{1, 0};
  for (;;) {
    int sig = sigtimedwait(&interrupt, nullptr, &every);
    if (sig == SIGINT) return;
    if (sig < 0 && errno == EAGAIN && mallinfo2().fordblks > trimAbove) malloc_trim(0);
  }
}

// leave ends the process at once: tasks still blocked in requests, sleeps or full queues must
// not meet the teardown of statics, so no exit handlers run.
[[noreturn]] void leave(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// stop cancels every task and closes the log. A log device that takes no writes (a stuck mount,
// a pipe nobody reads) must not hold the stop: the last message and the drain each get a
// bounded wait, then the process ends anyway.
[[noreturn]] void stop(Service& service, logwrap::LogWrap& log) {
  auto now = std::chrono::steady_clock::now();
  // The last line: the workers' messages about work the stop cuts short are not logged.
  bool queued = log.PrintfLastUntil(now + std::chrono::seconds(2), logwrap::Level::Info,
                                    "Received: {} (Exiting...)", "interrupt");
  std::fputs("received: interrupt\n", stdout);
  service.run.request_stop();
  if (!log.CloseLogUntil(now + std::chrono::seconds(5)) || !queued)
    std::fputs("the log could not be drained within 5s: its file takes no writes\n", stderr);
  leave(0);
}

// logFileLimit says what the start made of the descriptor limit, which bounds every pool.
void logFileLimit(const FileLimit& limit, const std::optional<Error>& err, logwrap::LogWrap& log) {
  if (err) {
    log.Printf(logwrap::Level::Warning, "{}; the open files limit stays {}", *err, limit.soft);
  } else if (limit.soft != limit.was) {
    log.Printf(logwrap::Level::Info, "Open files limit: {} (raised from {})", limit.soft,
               limit.was);
  } else {
    log.Printf(logwrap::Level::Info, "Open files limit: {}", limit.soft);
  }
}

}  // namespace

std::optional<Error> CheckStart(const configfile::Config& conf, bool portInUseOK) {
  const auto& logging = conf.Logging;
  if (auto level = logLevel(logging); !level) return level.error();
  if (auto err = logwrap::CheckLogger(logging.TopLevelLog, logging.Rotation, logging.Retention))
    return logOpenError(*err);
  return CheckMetricsEndpoint(conf, portInUseOK);
}

void Run(const commandline::CmdOpts& opts, configfile::Config conf) {
  sigset_t interrupt = blockSignals();
  auto [fileLimit, fileLimitErr] = RaiseFileLimit();
  auto log = openLog(conf.Logging);
  auto host = hostName(opts.SpoofHost);
  if (!host) {
    log->CloseLog();
    Fatal(host.error().Text());
  }
  log->Printf(logwrap::Level::Info, "*** corvane starting ***");
  logFileLimit(fileLimit, fileLimitErr, *log);
  warnAboutBacklog(conf.Timers, *log);

  // Never destroyed: the process ends with _Exit while tasks may still use any of it.
  auto* service = new Service;
  if (auto err = Wire(*service, conf, log)) {
    service->run.request_stop();
    log->CloseLog();
    Fatal(err->Text());
  }
  // The targets are made: the managers' copies of the configuration need not share its list.
  conf.IngestionList.clear();
  // The configuration's parsed document is freed by now but its pages stay with the process (at
  // ten thousand targets, twenty megabytes above what the run uses); hand them back before the
  // long run.
  malloc_trim(0);
  Start(*service, conf, *host, log);
  waitForInterrupt(interrupt);
  stop(*service, *log);
}

}  // namespace corvane
