// config_bench times GetConfig against one plain libxml2 parse of the same generated file, for
// 100, 1,000 and 10,000 ingestion targets, and prints the medians and their ratio. The loader is
// meant to stay within a small multiple of the parse at every size: one XPath evaluation over
// the whole tree per per-target lookup would grow with the square of the target count.
#include <libxml/parser.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "configfile/configfile.h"
#include "testkit/configxml.h"
#include "testkit/testkit.h"

namespace {

using corvane::testkit::TargetAt;
using corvane::testkit::TrapAt;
using Clock = std::chrono::steady_clock;

// A configuration with history and swimlanes on, n targets over n/10 accounts, every fifth one
// a carbon target, one swimlane trap per account, empty CA paths.
std::string generate(int n) {
  corvane::testkit::ConfigXML c;
  c.swimlane = c.history = "true";
  c.jitterMin = "100";
  c.jitterMax = "1500";
  c.ingestionPool = c.latencySearchPool = c.latencyIngestion = "4";
  c.historySearchPool = "2";
  c.topLevelLog = "c.log";
  c.maxIngestionLatencyCount = "100";
  c.apiURL = "http://127.0.0.1:1/";
  c.apiTimeout = "30s";
  int accounts = std::max(1, n / 10);
  for (int a = 0; a < accounts; ++a)
    c.swimlanes.push_back({fmt::format("acct{}", a), TrapAt("http://127.0.0.1:1/Trap", "l")});
  for (int i = 0; i < n; ++i) {
    bool carbon = i % 5 == 4;
    auto& t = c.targets.emplace_back(TargetAt(fmt::format("t{}", i), fmt::format("cn{}", i),
                                              fmt::format("brk{}", i),
                                              fmt::format("http://127.0.0.1:1/t{}", i)));
    t.type = carbon ? "carbon" : "httptrap";
    t.account = fmt::format("acct{}", i % accounts);
    if (carbon) t.submission = "127.0.0.1:2003";
    t.timeout = "10";
    t.token = fmt::format("tok{}", i % accounts);
  }
  return c.Text();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of this thread: on a busy machine it shows the work apart from waiting for a core.
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The heap is kept from shrinking, so that neither side's time is mostly page faults: on a
// virtual machine a fault costs microseconds, and whether a parse faults on all its pages
// depended on whether the heap top happened to be free after the other side's frees, which
// swung the ratio between 0.8 and 3.5 for the same code.
constexpr int keptHeap = 1 << 30;
void keepHeap() {
  mallopt(M_TRIM_THRESHOLD, keptHeap);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

// settle finishes the work the allocator defers after a large free (merging the freed chunks),
// outside the timed parts: otherwise the untimed free of the plain parse's document is paid by
// the first large allocation of the load timed after it. mallopt merges them before it sets
// anything; the value set is the one already in force.
void settle() { mallopt(M_TRIM_THRESHOLD, keptHeap); }

}  // namespace

int main(int argc, char** argv) {
  // "--write DIR" only writes the generated files into DIR, for looking at or timing elsewhere.
  if (argc == 3 && std::string(argv[1]) == "--write") {
    for (int n : {100, 1000, 10000}) {
      std::string path = fmt::format("{}/targets-{}.xml", argv[2], n);
      std::FILE* f = std::fopen(path.c_str(), "w");
      std::string text = generate(n);
      if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size()) return 1;
      std::fclose(f);
      std::printf("%s\n", path.c_str());
    }
    return 0;
  }
  // "--once N" parses the N-target file once and loads it once, after one load of a small file
  // that builds what a process builds only once (the system roots): for instruction profilers.
  if (argc == 3 && std::string(argv[1]) == "--once") {
    corvane::testkit::TempDir dir;
    int n = std::atoi(argv[2]);
    std::string warm = dir.Write("warm.xml", generate(10));
    std::string path = dir.Write("once.xml", generate(n));
    if (!corvane::configfile::GetConfig(warm)) return 1;
    keepHeap();
    xmlDoc* doc = xmlReadFile(path.c_str(), nullptr, 0);
    if (doc == nullptr) return 1;
    xmlFreeDoc(doc);
    settle();
    auto cfg = corvane::configfile::GetConfig(path);
    return cfg && cfg->IngestionList.size() == static_cast<size_t>(n) ? 0 : 1;
  }
  // Otherwise the argument is the repetitions for the largest size (the smaller sizes get more).
  int reps = argc > 1 ? std::atoi(argv[1]) : 5;
  keepHeap();
  if (reps < 1) reps = 1;
  corvane::testkit::TempDir dir;
  std::printf("%8s %10s | %10s %12s %6s | %10s %12s %6s\n", "targets", "bytes", "parse s",
              "GetConfig s", "ratio", "parse cpu", "GetConfig cpu", "ratio");
  bool ok = true;
  for (int n : {100, 1000, 10000}) {
    std::string path = dir.Write(fmt::format("c{}.xml", n), generate(n));
    std::string text = corvane::testkit::ReadFile(path);
    int rounds = n == 10000 ? reps : reps * (n == 1000 ? 3 : 10);
    std::vector<double> parse, load, parseCPU, loadCPU;
    for (int r = 0; r < rounds; ++r) {
      settle();
      double c0 = cpuSeconds();
      auto t0 = Clock::now();
      xmlDoc* doc = xmlReadFile(path.c_str(), nullptr, 0);
      auto t1 = Clock::now();
      double c1 = cpuSeconds();
      if (doc == nullptr) {
        std::fprintf(stderr, "xmlReadFile failed on %s\n", path.c_str());
        return 1;
      }
      xmlFreeDoc(doc);
      settle();
      double c2 = cpuSeconds();
      auto t2 = Clock::now();
      auto cfg = corvane::configfile::GetConfig(path);
      auto t3 = Clock::now();
      double c3 = cpuSeconds();
      if (!cfg || cfg->IngestionList.size() != static_cast<size_t>(n)) {
        std::fprintf(stderr, "GetConfig failed: %s\n",
                     cfg ? "wrong target count" : cfg.error().Text().c_str());
        return 1;
      }
      parse.push_back(seconds(t1 - t0));
      load.push_back(seconds(t3 - t2));
      parseCPU.push_back(c1 - c0);
      loadCPU.push_back(c3 - c2);
    }
    double p = median(parse), l = median(load), pc = median(parseCPU), lc = median(loadCPU);
    std::printf("%8d %10zu | %10.4f %12.4f %6.2f | %10.4f %12.4f %6.2f\n", n, text.size(), p, l,
                l / p, pc, lc, lc / pc);
    // The verdict is on CPU time: on a shared machine the wall times mostly measure the others.
    ok = ok && lc / pc <= 3.0;
  }
  std::printf("%s\n", ok ? "within 3x of one parse at every size" : "SLOWER than 3x one parse");
  return ok ? 0 : 1;
}
