// The log's two costs: what one Printf costs its caller while the queue has room, and how many
// lines a second the writer sustains into a file, beside the raw rate of one write(2) per line
// into an O_APPEND file on the same file system.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "logwrap/logwrap.h"

namespace {

using corvane::logwrap::Level;
using corvane::logwrap::NewLogger;
using corvane::logwrap::WriterHooks;

constexpr int linesPerRound = 20000;

// A canary-like message: with the 32-byte stamp and level it makes a line of 104 bytes.
const std::string traceID = "3f2b8c1e-9d4a-4b7e-8f10-2a6c5d9e7b31";
const std::string target = "broker-07:acct";

std::string scratchDir() {
  static const std::string dir = [] {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "corvane-logbench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

void BM_PrintfCaller(benchmark::State& state) {
  std::string path = scratchDir() + "/printf.log";
  std::atomic<std::uint64_t> taken{0};
  WriterHooks hooks;
  hooks.taken = [&](const corvane::logwrap::logMsg&, std::stop_token) {
    taken.fetch_add(1, std::memory_order_release);
    taken.notify_all();
  };
  auto log = NewLogger(path, Level::Info, "24h", "48h", std::move(hooks));
  if (!log) {
    state.SkipWithError(log.error().Text().c_str());
    return;
  }
  std::uint64_t sent = 0;
  std::int64_t value = 1700000000;
  for (auto _ : state) {
    (*log)->Printf(Level::Info, "{} injected {} {}", traceID, target, value);
    // Keep the queue from filling: only the caller's side is measured here.
    if (++sent % 500 == 0) {
      state.PauseTiming();
      for (auto t = taken.load(std::memory_order_acquire); t < sent;
           t = taken.load(std::memory_order_acquire))
        taken.wait(t);
      state.ResumeTiming();
    }
  }
  (*log)->CloseLog();
  std::filesystem::remove(path);
}
BENCHMARK(BM_PrintfCaller)->UseRealTime();

void BM_WriterLines(benchmark::State& state) {
  std::string path = scratchDir() + "/writer.log";
  std::int64_t value = 1700000000;
  double cpuTotal = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The writer's own CPU from its first line to its last shows whether it is busy or waits.
    WriterHooks hooks;
    int seen = 0;
    timespec c0{}, c1{};
    hooks.taken = [&](const corvane::logwrap::logMsg&, std::stop_token) {
      ++seen;
      if (seen == 1) ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
      if (seen == linesPerRound) ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    };
    auto log = NewLogger(path, Level::Info, "24h", "48h", hooks);
    if (!log) {
      state.SkipWithError(log.error().Text().c_str());
      return;
    }
    state.ResumeTiming();
    for (int i = 0; i < linesPerRound; ++i)
      (*log)->Printf(Level::Info, "{} injected {} {}", traceID, target, value + i);
    (*log)->CloseLog();  // returns once every line is in the file
    state.PauseTiming();
    cpuTotal += (c1.tv_sec - c0.tv_sec) * 1e9 + (c1.tv_nsec - c0.tv_nsec);
    log->reset();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * linesPerRound);
  state.counters["writer_cpu_ns_per_line"] =
      cpuTotal / static_cast<double>(state.iterations() * (linesPerRound - 1));
}
BENCHMARK(BM_WriterLines)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawWrites(benchmark::State& state) {
  std::string path = scratchDir() + "/raw.log";
  std::string line =
      "2024/03/01 12:00:05.250000 INFO " + traceID + " injected " + target + " 1700000000\n";
  for (auto _ : state) {
    state.PauseTiming();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      state.SkipWithError("open failed");
      return;
    }
    state.ResumeTiming();
    for (int i = 0; i < linesPerRound; ++i)
      benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    state.PauseTiming();
    ::close(fd);
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * linesPerRound);
  state.counters["line_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_RawWrites)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(scratchDir());
  return 0;
}
