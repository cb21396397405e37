// CPU cost of one HTTPS trap send: a new connection, verification on, a custom CA pool. The trap
// client's sends on the network loop are measured resumed and with a full handshake (its sessions
// dropped before each), through the trap writer and through libcurl, side by side; and the trap
// client against a minimal libcurl sender that shares one trust store, and against one that
// reloads its trust file for every connection, all against the same loopback server. The server
// runs in a child process so that only the client's CPU (every thread) is counted.
//
// Usage: trapsend_bench [rounds] [sends per round] [profile: one sender's name, sent alone for
// every round, no ratios]
//        trapsend_bench --inflight N: resident memory per send in flight, N sends held by a server
//        that answers after 4 s, through the trap writer and through libcurl
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/certpool.h"
#include "http/sessions.h"
#include "httptrap/httptrap.h"
#include "testkit/await.h"
#include "testkit/httpserver.h"
#include "testkit/network.h"

namespace {

using corvane::CertPool;

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// server runs the loopback trap in a child until the parent closes its end of the pipe.
struct server {
  pid_t pid = -1;
  int stopfd = -1;
  int port = 0;
  std::string caPEM;

  explicit server(std::chrono::milliseconds delay = {}) {
    int info[2], stop[2];
    if (pipe(info) != 0 || pipe(stop) != 0) std::exit(1);
    pid = fork();
    if (pid == 0) {
      close(info[0]);
      close(stop[1]);
      {
        corvane::testkit::HTTPAnswer answer;
        answer.delay = delay;
        corvane::testkit::HTTPServer trap(answer);
        writeAll(info[1], std::to_string(trap.Port()) + "\n" + trap.Certificates().caPEM);
        close(info[1]);
        char c;
        while (read(stop[0], &c, 1) > 0) {
        }
      }
      _exit(0);
    }
    close(info[1]);
    close(stop[0]);
    stopfd = stop[1];
    std::string got = readAll(info[0]);
    close(info[0]);
    size_t nl = got.find('\n');
    port = std::atoi(got.substr(0, nl).c_str());
    caPEM = got.substr(nl + 1);
  }
  ~server() {
    close(stopfd);
    waitpid(pid, nullptr, 0);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/trap"; }
};

CURLcode shareStore(CURL*, void* sslctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

struct body {
  const std::string* data;
  size_t off = 0;
};

size_t readBody(char* buf, size_t size, size_t n, void* p) {
  auto* b = static_cast<body*>(p);
  size_t k = std::min(size * n, b->data->size() - b->off);
  std::copy_n(b->data->data() + b->off, k, buf);
  b->off += k;
  return k;
}

// minimalSend is what a plain libcurl program does for the same send. caFile set: the trust
// file is read again for this connection; otherwise store is shared.
bool minimalSend(const std::string& url, const std::string& payload, X509_STORE* store,
                 const char* caFile) {
  CURL* e = curl_easy_init();
  body b{&payload};
  curl_slist* h = curl_slist_append(nullptr, "Connection: close");
  h = curl_slist_append(h, "Expect:");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(e, CURLOPT_READFUNCTION, readBody);
  curl_easy_setopt(e, CURLOPT_READDATA, &b);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 5000L);
  if (caFile != nullptr) {
    curl_easy_setopt(e, CURLOPT_CAINFO, caFile);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  } else {
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, shareStore);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, store);
  }
  CURLcode rc = curl_easy_perform(e);
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(h);
  curl_easy_cleanup(e);
  return rc == CURLE_OK && code == 200;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

long rssKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// inflight holds n sends of each path at the server's delay at once and prints what each send
// in flight costs in resident memory, after a warm-up that made the contexts and sessions.
int inflight(int n) {
  server srv(std::chrono::milliseconds(4000));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto pool = CertPool::FromPEM(srv.caPEM);
  std::stop_token token;  // never stopped
  const std::string payload = R"({"corvane_bench|ST[host:bench]":1700000000})";
  for (bool curl : {false, true}) {
    auto client =
        corvane::httptrap::NewHTTPTrapClient(token, 10, true, pool, corvane::testkit::Net());
    client->UseLibcurlForTesting(curl);
    auto sendAll = [&](int k) {
      std::vector<std::future<bool>> got;
      for (int i = 0; i < k; ++i) {
        auto ok = std::make_shared<std::promise<bool>>();
        got.push_back(ok->get_future());
        client->SendHTTPTrapGeneralAsync(
            srv.url(), payload, [ok](std::optional<corvane::Error> err) { ok->set_value(!err); });
      }
      return got;
    };
    for (auto& f : sendAll(20)) f.get();  // warm-up: contexts, sessions, the loops' buffers
    long before = rssKB();
    auto held = sendAll(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    long during = rssKB();
    int failed = 0;
    for (auto& f : held) failed += f.get() ? 0 : 1;
    std::printf("%-8s %d sends in flight: RSS %ld -> %ld KB, %.1f KB per send (%d failed)\n",
                curl ? "libcurl" : "writer", n, before, during,
                static_cast<double>(during - before) / n, failed);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--inflight") return inflight(std::atoi(argv[2]));
  int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  int perRound = argc > 2 ? std::atoi(argv[2]) : 20;
  server srv;  // before any thread exists: the child is forked
  curl_global_init(CURL_GLOBAL_DEFAULT);

  auto pool = CertPool::FromPEM(srv.caPEM);
  std::stop_source run;
  auto client =
      corvane::httptrap::NewHTTPTrapClient(run.get_token(), 5, true, pool, corvane::testkit::Net());
  auto curlClient =
      corvane::httptrap::NewHTTPTrapClient(run.get_token(), 5, true, pool, corvane::testkit::Net());
  curlClient->UseLibcurlForTesting(true);
  auto sessions = corvane::testkit::Net()->Sessions(pool, true);  // both clients' trust setting
  const std::string payload = R"({"corvane_bench|ST[host:bench]":1700000000})";
  auto asyncSend = [&](corvane::httptrap::HTTPTrapClient& c, bool full) {
    if (full) sessions->DropForTesting();
    return !corvane::testkit::Await<std::optional<corvane::Error>>(
        [&](auto done) { c.SendHTTPTrapGeneralAsync(srv.url(), payload, done); });
  };

  // The reloading sender reads the system bundle plus the test CA for every connection.
  std::string caFile = "/tmp/corvane-trapsend-bench-ca.pem";
  {
    std::ifstream sys("/etc/ssl/certs/ca-certificates.crt");
    std::string bundle((std::istreambuf_iterator<char>(sys)), std::istreambuf_iterator<char>());
    std::ofstream out(caFile, std::ios::trunc);
    out << bundle << srv.caPEM;
  }

  struct sender {
    const char* name;
    std::function<bool()> send;
    std::vector<double> perSend;  // CPU seconds per send, one figure per round
  };
  std::vector<sender> senders = {
      {"trap client (trap writer), resumed", [&] { return asyncSend(*client, false); }, {}},
      {"trap writer (async), full handshake", [&] { return asyncSend(*client, true); }, {}},
      {"libcurl path (async), resumed", [&] { return asyncSend(*curlClient, false); }, {}},
      {"libcurl path (async), full handshake", [&] { return asyncSend(*curlClient, true); }, {}},
      {"minimal libcurl, shared store",
       [&] { return minimalSend(srv.url(), payload, pool->Store(), nullptr); },
       {}},
      {"minimal libcurl, store reloaded per connection",
       [&] { return minimalSend(srv.url(), payload, nullptr, caFile.c_str()); },
       {}},
  };

  if (argc > 3) {  // one sender alone, for a profiler
    std::erase_if(senders, [&](const sender& s) { return s.name != std::string(argv[3]); });
    for (int i = 0; !senders.empty() && i < rounds * perRound; ++i)
      if (!senders[0].send()) return 1;
    return senders.empty() ? 2 : 0;
  }
  for (auto& s : senders) {  // warm-up, and a check that every sender works
    for (int i = 0; i < 3; ++i) {
      if (!s.send()) {
        std::fprintf(stderr, "%s: send failed\n", s.name);
        return 1;
      }
    }
  }
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < senders.size(); ++k) {
      auto& s = senders[(k + static_cast<size_t>(r)) % senders.size()];  // rotate the order
      double start = cpuSeconds();
      for (int i = 0; i < perRound; ++i) {
        if (!s.send()) {
          std::fprintf(stderr, "%s: send failed\n", s.name);
          return 1;
        }
      }
      s.perSend.push_back((cpuSeconds() - start) / perRound);
    }
  }
  std::remove(caFile.c_str());

  std::printf("CPU per HTTPS send (median of %d rounds x %d sends):\n", rounds, perRound);
  for (const auto& s : senders) std::printf("  %-48s %8.3f ms\n", s.name, median(s.perSend) * 1e3);
  auto ratio = [&](size_t a, size_t b) {
    return median(senders[a].perSend) / median(senders[b].perSend);
  };
  double writer = ratio(0, 1), curl = ratio(2, 3), before = ratio(2, 1), vsMinimal = ratio(0, 4);
  std::printf("ratio resumed / full handshake, trap writer: %.3f (goal <= 0.5)\n", writer);
  std::printf("ratio resumed / full handshake, libcurl path: %.3f\n", curl);
  std::printf("ratio trap writer resumed / libcurl path resumed: %.3f\n", ratio(0, 2));
  std::printf("ratio libcurl path resumed / trap writer full handshake: %.3f\n", before);
  std::printf("ratio trap client / minimal shared store: %.3f (goal <= 1.2)\n", vsMinimal);
  return writer <= 0.5 && vsMinimal <= 1.2 ? 0 : 3;
}
