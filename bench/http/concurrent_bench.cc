// CPU and threads per request with 64 exchanges in flight at once on one EventLoop driving
// http::AsyncTransfer.
// Each round sends Requests GETs to a loopback server that answers each after Delay, in a child
// process so that only the client's CPU is counted. Arg: 0 a fresh connection per request, 1 kept
// connections.
//
// Usage: concurrent_bench [--benchmark_repetitions=N] (the medians are what to read)
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http/multi.h"
#include "http/transfer.h"
#include "loop/eventloop.h"
#include "testkit/httpserver.h"

namespace {

using namespace std::chrono_literals;
constexpr int Requests = 512;
constexpr int Threads = 64;
constexpr auto Delay = 10ms;

std::string url;

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int threadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

corvane::http::TransferRequest request(bool keep) {
  corvane::http::TransferRequest req;
  req.url = url;
  req.timeout = 30s;
  req.keepAlive = keep;
  return req;
}

void report(benchmark::State& state, double cpu, int failed, int peak) {
  double n = static_cast<double>(state.iterations()) * Requests;
  state.counters["cpu_us_per_req"] = cpu / n * 1e6;
  state.counters["threads"] = peak;
  state.counters["failed"] = failed;
}

void BM_OneLoop(benchmark::State& state) {
  auto req = request(state.range(0) != 0);
  corvane::loop::EventLoop loop;
  auto async = std::make_unique<corvane::http::AsyncTransfer>(loop);
  loop.Start();
  double cpu = 0;
  int failed = 0, peak = 0;
  for (auto _ : state) {
    std::atomic<int> done{0}, bad{0};
    std::promise<void> all;
    double c0 = cpuSeconds();
    // Threads exchanges in flight at once: each completion starts the next request.
    int started = 0;
    std::function<void()> startOne = [&] {
      ++started;
      async->Start(req, [&](corvane::http::AsyncTransfer::Outcome o) {
        if (!std::holds_alternative<corvane::http::TransferResponse>(o)) ++bad;
        if (++done == Requests) all.set_value();
        if (started < Requests) startOne();
      });
    };
    loop.Post([&] {
      for (int i = 0; i < Threads; ++i) startOne();
    });
    std::this_thread::sleep_for(Delay / 2);
    peak = std::max(peak, threadCount());
    all.get_future().wait();
    cpu += cpuSeconds() - c0;
    failed += bad;
  }
  loop.Stop();
  async.reset();
  report(state, cpu, failed, peak);
}

BENCHMARK(BM_OneLoop)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The server lives in a child until the benchmark's end closes the pipe.
  int info[2], stop[2];
  if (pipe(info) != 0 || pipe(stop) != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    close(info[0]);
    close(stop[1]);
    {
      corvane::testkit::HTTPServerOptions opts = corvane::testkit::HTTPServer::Plain();
      opts.keepAlive = true;
      corvane::testkit::HTTPAnswer answer;
      answer.body = "ok";
      answer.delay = Delay;
      corvane::testkit::HTTPServer server(answer, opts);
      std::string port = std::to_string(server.Port()) + "\n";
      if (write(info[1], port.data(), port.size()) < 0) _exit(1);
      close(info[1]);
      char c;
      while (read(stop[0], &c, 1) > 0) {
      }
    }
    _exit(0);
  }
  close(info[1]);
  close(stop[0]);
  char buf[32] = {0};
  if (read(info[0], buf, sizeof buf - 1) <= 0) return 1;
  url = "http://127.0.0.1:" + std::to_string(std::atoi(buf)) + "/";
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  close(stop[1]);
  waitpid(pid, nullptr, 0);
  return 0;
}
