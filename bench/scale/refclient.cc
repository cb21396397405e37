// refclient makes a canary's four requests the way a careful libcurl and OpenSSL client would,
// and prints its own CPU time per canary: the yardstick for corvane's figures in scale.py.
//
// Per canary: the trap PUT, the tag search GET, the heartbeat PUT and the latency PUT. The PUTs
// each open a fresh connection and ask the server to close it; the search reuses a kept-alive
// connection. Every thread keeps its two transfer handles for its whole run, and all threads
// share one TLS session cache (a curl share handle), so HTTPS handshakes after the first resume.
//
// With --carbon it instead writes Carbon lines, one TLS connection per line, through one shared
// SSL_CTX whose client session cache hands each connection the last session for resumption.
//
// With --rate R the HTTP canaries are paced at R a second, as corvane's targets are, so that the
// client sleeps and wakes between them as a service does; without it the threads never idle.
//
// Output: one line of JSON with the counts, the CPU and wall time, and the CPU per item.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string trap, search, heartbeat, latency;  // URLs
  std::string token = "token-bench", app = "corvane";
  std::string cafile;
  std::string carbon;  // host:port; switches to Carbon lines
  long count = 1000;
  int threads = 4;
  double rate = 0;  // items a second over all threads; 0 is as fast as it can
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: refclient --trap URL --search URL --heartbeat URL --latency URL\n"
               "                 [--token T] [--app A] [--cafile PEM] [--count N] [--threads T]\n"
               "                 [--rate R]\n"
               "       refclient --carbon HOST:PORT --cafile PEM [--count N] [--threads T]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) usage();
    std::string v = argv[++i];
    if (a == "--trap")
      o.trap = v;
    else if (a == "--search")
      o.search = v;
    else if (a == "--heartbeat")
      o.heartbeat = v;
    else if (a == "--latency")
      o.latency = v;
    else if (a == "--token")
      o.token = v;
    else if (a == "--app")
      o.app = v;
    else if (a == "--cafile")
      o.cafile = v;
    else if (a == "--carbon")
      o.carbon = v;
    else if (a == "--rate")
      o.rate = std::atof(v.c_str());
    else if (a == "--count")
      o.count = std::atol(v.c_str());
    else if (a == "--threads")
      o.threads = std::atoi(v.c_str());
    else
      usage();
  }
  if (o.threads < 1 || o.count < 1) usage();
  if (o.carbon.empty() &&
      (o.trap.empty() || o.search.empty() || o.heartbeat.empty() || o.latency.empty()))
    usage();
  return o;
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

long nowSeconds() { return static_cast<long>(std::time(nullptr)); }

// ---- HTTP --------------------------------------------------------------------------------

std::mutex shareLocks[CURL_LOCK_DATA_LAST];

void lockShare(CURL*, curl_lock_data d, curl_lock_access, void*) { shareLocks[d].lock(); }
void unlockShare(CURL*, curl_lock_data d, void*) { shareLocks[d].unlock(); }

struct Upload {
  std::string_view body;
  size_t at = 0;
};

size_t readBody(char* buf, size_t size, size_t n, void* p) {
  auto* u = static_cast<Upload*>(p);
  size_t take = std::min(size * n, u->body.size() - u->at);
  std::memcpy(buf, u->body.data() + u->at, take);
  u->at += take;
  return take;
}

size_t keepBody(char* buf, size_t size, size_t n, void* p) {
  static_cast<std::string*>(p)->append(buf, size * n);
  return size * n;
}

size_t dropBody(char*, size_t size, size_t n, void*) { return size * n; }

void common(CURL* e, CURLSH* share, const Options& o) {
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 1L);
  if (!o.cafile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o.cafile.c_str());
}

struct Worker {
  const Options& o;
  CURL* put = nullptr;
  CURL* get = nullptr;
  curl_slist* putHeaders = nullptr;
  curl_slist* getHeaders = nullptr;
  std::string body;
  long failures = 0;

  Worker(const Options& opt, CURLSH* share) : o(opt) {
    put = curl_easy_init();
    get = curl_easy_init();
    common(put, share, o);
    common(get, share, o);
    // The trap handle never keeps a connection: every send is its own, closed by the server.
    putHeaders = curl_slist_append(putHeaders, "Accept:");
    putHeaders = curl_slist_append(putHeaders, "Expect:");
    putHeaders = curl_slist_append(putHeaders, "Connection: close");
    curl_easy_setopt(put, CURLOPT_HTTPHEADER, putHeaders);
    curl_easy_setopt(put, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(put, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(put, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(put, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(put, CURLOPT_WRITEFUNCTION, dropBody);
    // The search handle keeps its connection alive between canaries.
    getHeaders = curl_slist_append(getHeaders, ("X-Telvanta-App-Name: " + o.app).c_str());
    getHeaders = curl_slist_append(getHeaders, ("X-Telvanta-Auth-Token: " + o.token).c_str());
    getHeaders = curl_slist_append(getHeaders, "Accept: application/json");
    getHeaders = curl_slist_append(getHeaders, "Expect:");
    curl_easy_setopt(get, CURLOPT_HTTPHEADER, getHeaders);
    curl_easy_setopt(get, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(get, CURLOPT_WRITEFUNCTION, keepBody);
    curl_easy_setopt(get, CURLOPT_WRITEDATA, &body);
  }
  ~Worker() {
    curl_easy_cleanup(put);
    curl_easy_cleanup(get);
    curl_slist_free_all(putHeaders);
    curl_slist_free_all(getHeaders);
  }

  bool doPut(const std::string& url, const std::string& payload) {
    Upload u{payload};
    curl_easy_setopt(put, CURLOPT_URL, url.c_str());
    curl_easy_setopt(put, CURLOPT_READDATA, &u);
    curl_easy_setopt(put, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    long code = 0;
    if (curl_easy_perform(put) != CURLE_OK) return false;
    curl_easy_getinfo(put, CURLINFO_RESPONSE_CODE, &code);
    return code == 200;
  }

  bool doSearch(const std::string& url) {
    body.clear();
    curl_easy_setopt(get, CURLOPT_URL, url.c_str());
    long code = 0;
    if (curl_easy_perform(get) != CURLE_OK) return false;
    curl_easy_getinfo(get, CURLINFO_RESPONSE_CODE, &code);
    // The service decodes the answer; a look for its one member is the least a client does.
    return code == 200 && body.find("\"numeric\"") != std::string::npos;
  }

  void canary(long i) {
    long now = nowSeconds();
    std::string name = "corvane_canary|ST[broker-cn:b" + std::to_string(i % 100) +
                       ".bench,broker-name:b,monitor-account:acct0,signal:canary]";
    bool ok = doPut(o.trap, "{\"" + name + "\":" + std::to_string(now) + "}");
    ok = doSearch(o.search) && ok;
    ok = doPut(o.heartbeat, "{\"corvane_heartbeat|ST[host:bench]\":" + std::to_string(now) + "}") &&
         ok;
    ok = doPut(o.latency, "{\"ingestion_latency|ST[broker-cn:b.bench,monitor-account:acct0]\":" +
                              std::to_string(0.123) + "}") &&
         ok;
    if (!ok) ++failures;
  }
};

int runHTTP(const Options& o) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);

  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < o.threads; ++t) workers.push_back(std::make_unique<Worker>(o, share));
  // One canary per worker before the clock starts: the first, full handshakes and the loading of
  // the roots are start-up, not the steady cost.
  for (auto& w : workers) w->canary(0);
  for (auto& w : workers) w->failures = 0;

  std::atomic<long> next{0};
  double cpu0 = cpuSeconds();
  auto wall0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (auto& w : workers)
    threads.emplace_back([&, w = w.get()] {
      for (long i; (i = next.fetch_add(1)) < o.count;) {
        // Paced, the client waits between canaries as a service at that rate does, and pays
        // the same wake-ups.
        if (o.rate > 0)
          std::this_thread::sleep_until(
              wall0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(static_cast<double>(i) / o.rate)));
        w->canary(i);
      }
    });
  for (auto& t : threads) t.join();
  double cpu = cpuSeconds() - cpu0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  long failures = 0;
  for (auto& w : workers) failures += w->failures;
  workers.clear();
  curl_share_cleanup(share);
  std::printf(
      "{\"mode\":\"http\",\"count\":%ld,\"threads\":%d,\"cpu_s\":%.4f,\"wall_s\":%.3f,"
      "\"cpu_per_item_ms\":%.4f,\"failures\":%ld}\n",
      o.count, o.threads, cpu, wall, cpu * 1000 / o.count, failures);
  return failures == 0 ? 0 : 1;
}

// ---- Carbon ------------------------------------------------------------------------------

struct SessionCache {
  std::mutex mu;
  SSL_SESSION* last = nullptr;  // one destination: the newest session it handed out
};
SessionCache sessions;

int keepSession(SSL*, SSL_SESSION* s) {
  std::lock_guard g(sessions.mu);
  if (sessions.last) SSL_SESSION_free(sessions.last);
  sessions.last = s;
  return 1;  // the reference is ours now
}

SSL_SESSION* takeSession() {
  std::lock_guard g(sessions.mu);
  if (sessions.last) SSL_SESSION_up_ref(sessions.last);
  return sessions.last;
}

struct CarbonTarget {
  sockaddr_in addr{};
  std::string host;
};

bool sendLine(SSL_CTX* ctx, const CarbonTarget& t, const std::string& line, bool& resumed) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&t.addr), sizeof t.addr) != 0) {
    ::close(fd);
    return false;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
  if (SSL_SESSION* s = takeSession()) {
    SSL_set_session(ssl, s);
    SSL_SESSION_free(s);
  }
  bool ok = SSL_connect(ssl) == 1 && SSL_write(ssl, line.data(), static_cast<int>(line.size())) ==
                                         static_cast<int>(line.size());
  if (ok) {
    // Read to the server's close: that is where TLS 1.3 tickets arrive.
    char buf[256];
    while (SSL_read(ssl, buf, sizeof buf) > 0) {
    }
    resumed = SSL_session_reused(ssl) == 1;
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
  ERR_clear_error();
  return ok;
}

int runCarbon(const Options& o) {
  CarbonTarget t;
  auto colon = o.carbon.rfind(':');
  if (colon == std::string::npos) usage();
  t.host = o.carbon.substr(0, colon);
  t.addr.sin_family = AF_INET;
  t.addr.sin_port = htons(static_cast<uint16_t>(std::atoi(o.carbon.c_str() + colon + 1)));
  if (inet_pton(AF_INET, t.host.c_str(), &t.addr.sin_addr) != 1) usage();

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_load_verify_locations(ctx, o.cafile.c_str(), nullptr) != 1) {
    std::fprintf(stderr, "cannot load %s\n", o.cafile.c_str());
    return 2;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, keepSession);

  auto line = [](long i) {
    return "corvane_canary;broker-cn=c" + std::to_string(i % 100) +
           ".bench;broker-name=c;monitor-account=acct0;signal=canary " +
           std::to_string(nowSeconds()) + " " + std::to_string(nowSeconds()) + "\n";
  };
  bool r = false;
  sendLine(ctx, t, line(0), r);  // the first, full handshake is start-up

  std::atomic<long> next{0}, failures{0}, resumed{0};
  double cpu0 = cpuSeconds();
  auto wall0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int k = 0; k < o.threads; ++k)
    threads.emplace_back([&] {
      for (long i; (i = next.fetch_add(1)) < o.count;) {
        bool res = false;
        if (!sendLine(ctx, t, line(i), res)) ++failures;
        if (res) ++resumed;
      }
    });
  for (auto& th : threads) th.join();
  double cpu = cpuSeconds() - cpu0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  SSL_CTX_free(ctx);
  std::printf(
      "{\"mode\":\"carbon\",\"count\":%ld,\"threads\":%d,\"cpu_s\":%.4f,\"wall_s\":%.3f,"
      "\"cpu_per_item_ms\":%.4f,\"failures\":%ld,\"resumed\":%ld}\n",
      o.count, o.threads, cpu, wall, cpu * 1000 / o.count, failures.load(), resumed.load());
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  return o.carbon.empty() ? runHTTP(o) : runCarbon(o);
}
