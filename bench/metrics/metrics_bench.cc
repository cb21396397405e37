// The metrics' costs: what recording one event costs the canary engine's hot path, what one
// scrape of the endpoint costs in CPU at ten thousand targets, and how much resident memory the
// registry and the endpoint add at that size; at a hundred thousand targets a scrape as it is
// beside a gzip one (bytes on the wire, CPU, the memory it adds at its peak) and the gzip levels;
// the same for the status page (status.h): one render's CPU and memory, and the memory of the
// targets' latency rings.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "metrics/encoding.h"
#include "metrics/endpoint.h"
#include "metrics/metrics.h"
#include "metrics/series.h"
#include "metrics/status.h"
#include "metrics/text.h"

namespace {

using corvane::metrics::NewRegistry;
using corvane::metrics::Registry;
using corvane::metrics::TargetLabels;
using corvane::metrics::TargetMetricsProvider;

constexpr int targets = 10000;
constexpr int accounts = 100;

TargetLabels labelsOf(int i) {
  return {fmt::format("broker-{:05d}", i), fmt::format("name-{:05d}", i),
          fmt::format("account-{:03d}", i % accounts), i % 2 ? "carbon" : "httptrap"};
}

// fill makes n targets and records a little of everything for each.
std::vector<std::shared_ptr<TargetMetricsProvider>> fill(Registry& reg, int n) {
  std::vector<std::shared_ptr<TargetMetricsProvider>> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto r = reg.ForTarget(labelsOf(i));
    r->Created();
    r->Injected();
    r->SearchAttempted();
    r->Found(1.5 + i % 7, 1.7e9);
    out.push_back(std::move(r));
  }
  return out;
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double residentMB() {
  std::ifstream f("/proc/self/statm");
  double pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// peakResidentMB is the most resident memory the process has held so far (VmHWM).
double peakResidentMB() {
  std::ifstream f("/proc/self/status");
  for (std::string key; f >> key;) {
    if (key == "VmHWM:") {
      double kb = 0;
      f >> kb;
      return kb / 1024;
    }
    f.ignore(1 << 16, '\n');
  }
  return 0;
}

// fillStates gives n targets the mix a page sorts: one in 50 failing, one in 50 not found, one in
// 10 slow, the rest ok; every ring full.
std::vector<std::shared_ptr<TargetMetricsProvider>> fillStates(Registry& reg, int n) {
  auto out = fill(reg, n);
  for (int i = 0; i < n; ++i) {
    auto& r = out[static_cast<std::size_t>(i)];
    for (int k = 0; k < 40; ++k) {
      r->Injected();
      r->Found(i % 10 == 3 ? 130.0 + k : 1.0 + (i + k) % 9, 1.7e9 + k);
    }
    if (i % 50 == 1) r->InjectFailed();
    if (i % 50 == 2) r->OldestWaiting(700 + i);
  }
  return out;
}

// resetPeak starts VmHWM again from the memory resident now.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// scrape fetches /metrics, as Prometheus does (asking for gzip) unless plain, and returns the
// bytes received.
std::size_t scrape(std::uint16_t port, bool plain = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t got = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = fmt::format("GET /metrics HTTP/1.1\r\nHost: x\r\n{}Connection: close\r\n\r\n",
                                  plain ? "" : "Accept-Encoding: gzip\r\n");
    (void)!::write(fd, req.data(), req.size());
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got;
}

void BM_RecordSearchAttempt(benchmark::State& state) {
  auto reg = NewRegistry({});
  auto r = reg->ForTarget(labelsOf(0));
  for (auto _ : state) r->SearchAttempted();
}
BENCHMARK(BM_RecordSearchAttempt)->ThreadRange(1, 2)->UseRealTime();

void BM_RecordFound(benchmark::State& state) {
  static std::shared_ptr<Registry> reg;
  static std::vector<std::shared_ptr<TargetMetricsProvider>> recs;
  if (state.thread_index() == 0) {
    reg = NewRegistry({});
    recs = {reg->ForTarget(labelsOf(0)), reg->ForTarget(labelsOf(accounts))};  // one account
  }
  // Threads record for two targets of one account: they share its histogram.
  auto& r = state.thread_index() % 2 ? recs[1] : recs[0];
  for (auto _ : state) {
    r->Injected();
    r->Found(3.25, 1.7e9);
  }
}
BENCHMARK(BM_RecordFound)->ThreadRange(1, 2)->UseRealTime();

// One scrape over HTTP at ten thousand targets; cpu_ms is the whole process's CPU per scrape.
void BM_Scrape(benchmark::State& state) {
  auto reg = NewRegistry({"0.1.0", "bench", "bench"});
  auto recs = fill(*reg, static_cast<int>(state.range(0)));
  auto ep = corvane::metrics::Listen("127.0.0.1", 0, reg);
  if (!ep) {
    state.SkipWithError(ep.error().Text().c_str());
    return;
  }
  std::uint16_t port = (*ep)->Port();
  std::size_t bytes = 0;
  double cpu = 0;
  for (auto _ : state) {
    double before = cpuSeconds();
    bytes = scrape(port);
    cpu += cpuSeconds() - before;
  }
  state.counters["cpu_ms"] =
      benchmark::Counter(cpu * 1000 / static_cast<double>(state.iterations()));
  state.counters["received_bytes"] = static_cast<double>(bytes);
  state.counters["text_bytes"] = static_cast<double>(corvane::metrics::Text(*reg).size());
}
BENCHMARK(BM_Scrape)->Arg(targets)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// At a hundred thousand targets, scrapes as they are and with gzip taken in turns (the first of
// each pair alternates): the medians of the bytes received per target, of the whole process's
// CPU per scrape, and of the resident memory the scrape adds at its peak (the free heap given
// back and VmHWM reset before each).
void BM_ScrapeEncodings(benchmark::State& state) {
  auto n = static_cast<int>(state.range(0));
  auto reg = NewRegistry({"0.1.0", "bench", "bench"});
  auto recs = fill(*reg, n);
  auto ep = corvane::metrics::Listen("127.0.0.1", 0, reg);
  if (!ep) {
    state.SkipWithError(ep.error().Text().c_str());
    return;
  }
  std::uint16_t port = (*ep)->Port();
  scrape(port, true);  // the first scrape grows the heap that the later ones reuse
  ::malloc_trim(0);
  state.counters["rss_before_MB"] = residentMB();
  std::vector<double> bytes[2], cpu[2], peak[2];
  int round = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      int gzip = (round + k) % 2;
      ::malloc_trim(0);  // so that what the scrape allocates shows as pages taken anew
      resetPeak();
      double rss = residentMB(), before = cpuSeconds();
      auto got = scrape(port, gzip == 0);
      cpu[gzip].push_back((cpuSeconds() - before) * 1000);
      peak[gzip].push_back(peakResidentMB() - rss);
      bytes[gzip].push_back(static_cast<double>(got) / n);
    }
    ++round;
  }
  state.counters["plain_bytes_per_target"] = median(bytes[0]);
  state.counters["gzip_bytes_per_target"] = median(bytes[1]);
  state.counters["plain_cpu_ms"] = median(cpu[0]);
  state.counters["gzip_cpu_ms"] = median(cpu[1]);
  state.counters["gzip_cpu_ratio"] = median(cpu[1]) / median(cpu[0]);
  state.counters["plain_peak_added_MB"] = median(peak[0]);
  state.counters["gzip_peak_added_MB"] = median(peak[1]);
}
BENCHMARK(BM_ScrapeEncodings)
    ->Arg(100000)
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The text of a hundred thousand targets through a scrape's gzip stream at a level (1 to 9):
// the stream's bytes per target and the CPU of one pass, render included.
void BM_DeflateLevel(benchmark::State& state) {
  static std::shared_ptr<Registry> reg;
  static std::vector<std::shared_ptr<TargetMetricsProvider>> recs;
  constexpr int n = 100000;
  if (!reg) {
    reg = NewRegistry({"0.1.0", "bench", "bench"});
    recs = fill(*reg, n);
  }
  std::string buf(64 * 1024, '\0');
  std::size_t bytes = 0;
  double cpu = 0;
  for (auto _ : state) {
    double before = cpuSeconds();
    auto gz = corvane::metrics::NewGzipText(*reg, static_cast<int>(state.range(0)));
    if (!gz) {
      state.SkipWithError(gz.error().Text().c_str());
      return;
    }
    bytes = 0;
    for (;;) {
      auto got = (*gz)->Read(buf.data(), buf.size());
      if (!got || *got == 0) break;
      bytes += *got;
    }
    cpu += cpuSeconds() - before;
  }
  state.counters["cpu_ms"] = cpu * 1000 / static_cast<double>(state.iterations());
  state.counters["bytes_per_target"] = static_cast<double>(bytes) / n;
}
BENCHMARK(BM_DeflateLevel)->DenseRange(1, 3)->Arg(6)->Iterations(5)->Unit(benchmark::kMillisecond);

// Resident memory added by the registry, ten thousand targets' series and the endpoint after
// a few scrapes. Run it alone (run.sh does) so that nothing before it has grown the heap.
void BM_EndpointMemory(benchmark::State& state) {
  for (auto _ : state) {
    double before = residentMB();
    auto reg = NewRegistry({"0.1.0", "bench", "bench"});
    auto recs = fill(*reg, targets);
    auto ep = corvane::metrics::Listen("127.0.0.1", 0, reg);
    if (!ep) {
      state.SkipWithError(ep.error().Text().c_str());
      return;
    }
    for (int i = 0; i < 5; ++i) scrape((*ep)->Port());
    state.counters["rss_added_MB"] = residentMB() - before;
    state.PauseTiming();
    ep->reset();  // its stop waits for the listener's thread
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EndpointMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One render of the status page at ten thousand targets: the worst 300 rows and the counts.
void BM_StatusPage(benchmark::State& state) {
  auto reg = NewRegistry({"0.1.0", "bench", "bench"});
  auto recs = fillStates(*reg, static_cast<int>(state.range(0)));
  corvane::metrics::StatusOptions opts{"    Git Commit: bench\n"};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto page = corvane::metrics::StatusPage(*reg, opts, 1.7e9 + 60, 1.7e9);
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusPage)->Arg(targets)->Unit(benchmark::kMillisecond)->MinTime(2);

// The status page's memory at ten thousand targets: the latency rings held in the targets'
// series (their size times the targets), and what one render adds: at its peak (the sorted
// rows and the page) and after it (the page alone, until it has been sent). Run it alone.
void BM_StatusPageMemory(benchmark::State& state) {
  for (auto _ : state) {
    auto reg = NewRegistry({"0.1.0", "bench", "bench"});
    auto recs = fillStates(*reg, targets);
    double before = residentMB(), peakBefore = peakResidentMB();
    auto page = corvane::metrics::StatusPage(*reg, {"    Git Commit: bench\n"}, 1.7e9 + 60, 1.7e9);
    benchmark::DoNotOptimize(page.data());
    state.counters["render_rss_added_MB"] = residentMB() - before;
    state.counters["render_peak_added_MB"] = peakResidentMB() - peakBefore;
    state.counters["rings_MB"] =
        static_cast<double>(sizeof(corvane::metrics::recentLatencies) + sizeof(std::uint32_t)) *
        targets / (1 << 20);
    state.counters["ring_bytes_per_target"] =
        static_cast<double>(sizeof(corvane::metrics::recentLatencies) + sizeof(std::uint32_t));
  }
}
BENCHMARK(BM_StatusPageMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
