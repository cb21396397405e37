// carbon_rtt: Carbon sends through tools/delayproxy at a round trip, on the network loop (the
// time until done is called), against a plain TLS client that writes and closes, all
// to a loopback peer that hands out TLS 1.3 sessions after the handshake. Prints the wall time
// per send (median, 90th percentile) and the share of handshakes that resumed. The clients take
// turns, a round of sends each, so that all see the same machine.
// Usage: carbon_rtt [--rtt MS] [--sends N] [--rounds R] [--gap MS] [--delayproxy PATH] [--json 1]
//   --gap MS   pause between two sends of one client (default 0: back to back)
//   --json 1   one JSON line instead of the table
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "baresend.h"
#include "carbonwrap/carbonwrap.h"
#include "testkit/await.h"
#include "testkit/tlsserver.h"

extern char** environ;

namespace {

using namespace corvane;
using Steady = std::chrono::steady_clock;

const char* line = "corvane.bench;signal=epoch 1700000000 1700000001\n";

struct options {
  int rtt = 80;
  int sends = 20;
  int rounds = 5;
  int gap = 0;
  bool json = false;
  std::string proxy = DELAYPROXY_BIN;
};

// proxy runs the delay proxy in front of one target port; it ends with the object, or by
// itself after 15 minutes.
class proxy {
 public:
  proxy(const options& o, int targetPort) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {o.proxy,
                                     "--rtt",
                                     std::to_string(o.rtt),
                                     "--max-seconds",
                                     "900",
                                     "--map",
                                     "127.0.0.1:0=127.0.0.1:" + std::to_string(targetPort)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (posix_spawn(&pid, o.proxy.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // "127.0.0.1:PORT=TARGET", then "ready".
    std::string got;
    auto deadline = Steady::now() + std::chrono::seconds(15);
    while (pid > 0 && got.find("ready\n") == std::string::npos && Steady::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 500) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    auto eq = got.find('=');
    auto colon = got.rfind(':', eq);
    if (got.find("ready\n") != std::string::npos && eq != std::string::npos &&
        colon != std::string::npos)
      port = std::atoi(got.substr(colon + 1, eq - colon - 1).c_str());
  }
  ~proxy() {
    if (pid <= 0) return;
    ::kill(pid, SIGINT);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  proxy(const proxy&) = delete;
  proxy& operator=(const proxy&) = delete;

  pid_t pid = -1;
  int port = 0;  // 0 when it did not start
};

struct tally {
  std::vector<double> ms;
  size_t resumed = 0;
  size_t failed = 0;
};

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    int n = std::atoi(v.c_str());
    if (k == "--rtt") {
      o.rtt = n;
    } else if (k == "--sends") {
      o.sends = n;
    } else if (k == "--rounds") {
      o.rounds = n;
    } else if (k == "--gap") {
      o.gap = n;
    } else if (k == "--json") {
      o.json = n == 1;
    } else if (k == "--delayproxy") {
      o.proxy = v;
    } else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  testkit::TLSServer srv({.tickets = true});
  proxy p(o, srv.Port());
  if (p.port == 0) {
    std::fprintf(stderr, "the delay proxy %s did not start\n", o.proxy.c_str());
    return 1;
  }
  std::string address = "127.0.0.1:" + std::to_string(p.port);

  std::stop_source run;
  auto carbon =
      carbonwrap::NewCarbonClient(run.get_token(), 5, "localhost:1", address, true, srv.Roots());
  carbonwrap::CarbonRequest req{
      "corvane.bench", std::uint64_t{1700000000}, true, {{"signal", "epoch"}}};
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  SSL_CTX_set1_cert_store(ctx.get(), srv.Roots()->Store());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(ctx.get()), "localhost", 0);

  tally carbonTally, bareTally;
  size_t conns = 0;
  // round runs one client's sends and files their times, then the server's verdicts on them.
  auto round = [&](tally& t, auto send) {
    for (int i = 0; i < o.sends; ++i) {
      auto start = Steady::now();
      bool ok = send();
      t.ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
      if (!ok) ++t.failed;
      std::this_thread::sleep_for(std::chrono::milliseconds(o.gap));
    }
    size_t want = conns + static_cast<size_t>(o.sends) - t.failed;
    srv.WaitConns(want, std::chrono::seconds(10));
    auto all = srv.Conns();
    for (size_t i = conns; i < all.size(); ++i) t.resumed += all[i].resumed ? 1 : 0;
    conns = all.size();
  };
  for (int r = 0; r < o.rounds; ++r) {
    round(carbonTally, [&] {
      return !testkit::Await<std::optional<Error>>(
          [&](auto done) { carbon->SendMetricAsync(req, done); });
    });
    round(bareTally, [&] { return BareSend(ctx.get(), p.port, line); });
  }

  auto share = [](const tally& t) {
    return t.ms.empty() ? 0 : static_cast<double>(t.resumed) / static_cast<double>(t.ms.size());
  };
  if (o.json) {
    for (auto [name, t] : {std::pair{"carbon", &carbonTally}, {"bare", &bareTally}})
      std::printf(
          "%s\"%s\": {\"median_ms\": %.2f, \"p90_ms\": %.2f, \"resumed\": %.3f, "
          "\"failed\": %zu}",
          t == &carbonTally ? "{" : ", ", name, quantile(t->ms, 0.5), quantile(t->ms, 0.9),
          share(*t), t->failed);
    std::printf("}\n");
    return 0;
  }
  std::printf("through delayproxy at %d ms round trip, %d rounds of %d sends each, %d ms apart\n",
              o.rtt, o.rounds, o.sends, o.gap);
  std::printf("%-14s %10s %10s %8s %7s\n", "client", "median ms", "p90 ms", "resumed", "failed");
  for (auto [name, t] : {std::pair{"Carbon send", &carbonTally}, {"bare OpenSSL", &bareTally}}) {
    std::printf("%-14s %10.1f %10.1f %7.0f%% %7zu\n", name, quantile(t->ms, 0.5),
                quantile(t->ms, 0.9), 100 * share(*t), t->failed);
  }
  return 0;
}
