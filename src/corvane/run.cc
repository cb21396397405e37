#include "corvane/run.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "corvane/wiring.h"
#include "logwrap/logwrap.h"

namespace corvane {
namespace {

// hostName asks the system unless the command line gave one.
Result<std::string> hostName(const std::string& spoof) {
  if (!spoof.empty()) return spoof;
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0)
    return Errorf("error calling gethostname(): {}", std::strerror(errno));
  return std::string(buf);
}

// leave ends the process at once: tasks still blocked in requests, sleeps or full queues must
// not meet the teardown of statics, so no exit handlers run.
[[noreturn]] void leave(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

void Run(const commandline::CmdOpts& opts, const configfile::Config& conf) {
  // SIGINT is taken by sigwait on this task only; every task started from here inherits the
  // blocked mask, so the signal is never delivered to a worker.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  // A peer that hangs up mid-write must cost that send an error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  auto level = logwrap::GetLogLevelValue(conf.Logging.TopLogLevel);
  if (!level) Fatal("error converting configuration log level: " + level.error().Text());
  auto opened = logwrap::NewLogger(conf.Logging.TopLevelLog, *level, conf.Logging.Rotation,
                                   conf.Logging.Retention);
  if (!opened) Fatal("error opening the log: " + opened.error().Text());
  std::shared_ptr<logwrap::LogWrap> topLog = *opened;

  auto host = hostName(opts.SpoofHost);
  if (!host) {
    topLog->CloseLog();
    Fatal(host.error().Text());
  }
  topLog->Printf(1, "*** corvane starting ***");

  // Never destroyed: the process ends with _Exit while tasks may still use any of it.
  auto* service = new Service;
  if (auto err = Wire(*service, conf, topLog)) {
    service->run.request_stop();
    topLog->CloseLog();
    Fatal(err->Text());
  }
  Start(*service, conf, *host, topLog);

  int sig = 0;
  while (sigwait(&interrupt, &sig) != 0) {
  }
  topLog->Printf(1, "Received: {} (Exiting...)", "interrupt");
  std::fputs("received: interrupt\n", stdout);
  service->run.request_stop();
  topLog->CloseLog();
  leave(0);
}

}  // namespace corvane
