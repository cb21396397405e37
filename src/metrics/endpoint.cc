#include "metrics/endpoint.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/deleter.h"
#include "metrics/encoding.h"
#include "metrics/process.h"
#include "metrics/text.h"

namespace corvane::metrics {

namespace {

using Clock = std::chrono::steady_clock;

using DaemonPtr = std::unique_ptr<MHD_Daemon, Deleter<MHD_stop_daemon>>;
using ResponsePtr = std::unique_ptr<MHD_Response, Deleter<MHD_destroy_response>>;

// The pool of one connection holds its request head, about 60 bytes per header field and the
// answer's send buffer, so a head of one field passes up to about 16 KB and one of 100 fields of
// 110 bytes is refused with 431 (a scrape's is a few hundred bytes).
constexpr std::size_t connectionMemory = 16 * 1024;

// scrape is one answer's place in the text and the piece not handed over yet.
struct scrape {
  explicit scrape(const Registry& reg) : writer(reg) {}
  TextWriter writer;
  std::string piece;
  std::size_t sent = 0;
};

ssize_t readText(void* cls, std::uint64_t, char* buf, std::size_t max) {
  auto* s = static_cast<scrape*>(cls);
  if (s->sent == s->piece.size()) {
    s->piece.clear();
    s->sent = 0;
    // A piece ends at a line, past the size asked for: ask for less than fits, so that most
    // pieces go over whole.
    if (!s->writer.Next(s->piece, max > 8192 ? max - 4096 : max))
      return MHD_CONTENT_READER_END_OF_STREAM;
  }
  auto n = std::min(max, s->piece.size() - s->sent);
  std::memcpy(buf, s->piece.data() + s->sent, n);
  s->sent += n;
  return static_cast<ssize_t>(n);
}

void freeScrape(void* cls) { delete static_cast<scrape*>(cls); }

ssize_t readGzip(void* cls, std::uint64_t, char* buf, std::size_t max) {
  auto n = static_cast<GzipText*>(cls)->Read(buf, max);
  if (!n) return MHD_CONTENT_READER_END_WITH_ERROR;  // the client sees a stream cut short
  if (*n == 0) return MHD_CONTENT_READER_END_OF_STREAM;
  return static_cast<ssize_t>(*n);
}

void freeGzip(void* cls) { delete static_cast<GzipText*>(cls); }

// acceptsGzip reads every Accept-Encoding field of the request as one list, as HTTP joins
// repeated fields.
bool acceptsGzip(MHD_Connection* c) {
  std::string joined;
  MHD_get_connection_values(
      c, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) {
        if (value != nullptr && ::strcasecmp(key, MHD_HTTP_HEADER_ACCEPT_ENCODING) == 0) {
          auto* out = static_cast<std::string*>(cls);
          if (!out->empty()) *out += ',';
          *out += value;
        }
        return MHD_YES;
      },
      &joined);
  return AcceptsGzip(joined);
}

// renderedPage is one status page and how much of it has been handed over.
struct renderedPage {
  std::string body;
  std::size_t sent = 0;
};

ssize_t readPage(void* cls, std::uint64_t, char* buf, std::size_t max) {
  auto* p = static_cast<renderedPage*>(cls);
  if (p->sent == p->body.size()) return MHD_CONTENT_READER_END_OF_STREAM;
  auto n = std::min(max, p->body.size() - p->sent);
  std::memcpy(buf, p->body.data() + p->sent, n);
  p->sent += n;
  return static_cast<ssize_t>(n);
}

void freePage(void* cls) { delete static_cast<renderedPage*>(cls); }

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Every answer closes its connection and is never chunked, as a client of a plain HTTP/1.0
// server expects: the text ends where the connection does.
MHD_Response* closing(MHD_Response* r) {
  MHD_set_response_options(r, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
  return r;
}

// scrapeAnswer streams reg's text, compressed when the client takes gzip.
ResponsePtr scrapeAnswer(MHD_Connection* c, const Registry& reg) {
  ResponsePtr r;
  if (acceptsGzip(c)) {
    // Without its zlib state the scrape goes out as it is, which every client can read.
    if (auto gz = NewGzipText(reg)) {
      r.reset(MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, readGzip, gz->get(),
                                                freeGzip));
      if (!r) return r;
      gz->release();
      MHD_add_response_header(r.get(), MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    }
  }
  if (!r) {
    auto s = std::make_unique<scrape>(reg);
    r.reset(MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, readText, s.get(),
                                              freeScrape));
    if (!r) return r;
    s.release();
  }
  closing(r.get());
  MHD_add_response_header(r.get(), MHD_HTTP_HEADER_CONTENT_TYPE,
                          "text/plain; version=0.0.4; charset=utf-8");
  MHD_add_response_header(r.get(), MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
  return r;
}

ResponsePtr refusal(std::string_view status, const char* allow = nullptr) {
  std::string body = std::string(status.substr(status.find(' ') + 1)) + "\n";
  ResponsePtr r(
      closing(MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY)));
  MHD_add_response_header(r.get(), MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
  if (allow != nullptr) MHD_add_response_header(r.get(), MHD_HTTP_HEADER_ALLOW, allow);
  return r;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// controlInPath tells whether the request target's path holds a control byte, as sent or
// percent-encoded: the server hands the handler the decoded path as a C string, so "/metrics%00"
// would read as "/metrics".
bool controlInPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  for (std::size_t i = 0; i < target.size(); ++i) {
    auto c = static_cast<unsigned char>(target[i]);
    if (c == '%' && i + 2 < target.size() && hexValue(target[i + 1]) >= 0 &&
        hexValue(target[i + 2]) >= 0)
      c = static_cast<unsigned char>(hexValue(target[i + 1]) * 16 + hexValue(target[i + 2]));
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A request whose path holds a control byte starts with this mark as its state.
char badPathMark;

}  // namespace

// server is the daemon and what its callbacks share: the registry, the fixed refusals and the
// head deadlines of the connections still sending their request.
struct Endpoint::server {
  std::shared_ptr<Registry> registry;
  EndpointLimits limits;
  std::optional<StatusOptions> status;
  double started = 0;  // the process's start, Unix seconds, for the page's uptime
  ResponsePtr badRequest = refusal("400 Bad Request");
  ResponsePtr notFound = refusal("404 Not Found");
  ResponsePtr notAllowed = refusal("405 Method Not Allowed", "GET");
  ResponsePtr pageNotAllowed = refusal("405 Method Not Allowed", "GET, HEAD");

  struct pending {
    int fd;
    Clock::time_point deadline;
  };
  std::mutex mu;  // guards heads; the daemon closes a socket only after it has left heads
  std::condition_variable_any added;
  std::unordered_map<MHD_Connection*, pending> heads;
  bool earlier = false;  // a deadline was added since the reaper last looked

  DaemonPtr daemon;
  std::jthread reaper;  // stopped before the daemon: see ~Endpoint

  // reap cuts off each connection whose head is late: the daemon's own timeout restarts with
  // every byte, so a client that trickles its head would otherwise hold its connection.
  void reap(std::stop_token stop) {
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      auto now = Clock::now();
      auto next = Clock::time_point::max();
      for (auto it = heads.begin(); it != heads.end();) {
        if (it->second.deadline <= now) {
          ::shutdown(it->second.fd, SHUT_RDWR);  // the daemon sees the end and closes it
          it = heads.erase(it);
        } else {
          next = std::min(next, it->second.deadline);
          ++it;
        }
      }
      earlier = false;
      if (next == Clock::time_point::max()) {
        added.wait(lock, stop, [&] { return earlier; });
      } else {
        added.wait_until(lock, stop, next, [&] { return earlier; });
      }
    }
  }

  static void notify(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
    auto* s = static_cast<server*>(cls);
    std::scoped_lock lock(s->mu);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      s->heads.erase(c);
      return;
    }
    const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    s->heads[c] = {info->connect_fd, Clock::now() + s->limits.Head};
    s->earlier = true;
    s->added.notify_one();
  }

  // requestTarget sees the request target before it is decoded; what it returns is the request's
  // state in answer.
  static void* requestTarget(void*, const char* target, MHD_Connection*) {
    return target != nullptr && controlInPath(target) ? &badPathMark : nullptr;
  }

  static MHD_Result answer(void* cls, MHD_Connection* c, const char* url, const char* method,
                           const char*, const char*, std::size_t*, void** state) {
    auto* s = static_cast<server*>(cls);
    {
      std::scoped_lock lock(s->mu);
      s->heads.erase(c);
    }
    if (*state == &badPathMark)
      return MHD_queue_response(c, MHD_HTTP_BAD_REQUEST, s->badRequest.get());
    if (s->status && std::string_view(url) == "/") return s->page(c, method);
    if (std::string_view(url) != "/metrics")
      return MHD_queue_response(c, MHD_HTTP_NOT_FOUND, s->notFound.get());
    if (std::string_view(method) != MHD_HTTP_METHOD_GET)
      return MHD_queue_response(c, MHD_HTTP_METHOD_NOT_ALLOWED, s->notAllowed.get());
    auto r = scrapeAnswer(c, *s->registry);
    if (!r) return MHD_NO;
    return MHD_queue_response(c, MHD_HTTP_OK, r.get());
  }

  // page answers the status page, whole: a few hundred rows at most, so it is rendered at once
  // and its length is known.
  MHD_Result page(MHD_Connection* c, std::string_view method) {
    if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD)
      return MHD_queue_response(c, MHD_HTTP_METHOD_NOT_ALLOWED, pageNotAllowed.get());
    auto* p = new renderedPage{StatusPage(*registry, *status, unixNow(), started)};
    ResponsePtr r(closing(
        MHD_create_response_from_callback(p->body.size(), 64 * 1024, readPage, p, freePage)));
    if (!r) return MHD_NO;
    MHD_add_response_header(r.get(), MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
    MHD_add_response_header(r.get(), MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    // The page runs no script and loads nothing: should a name ever slip past the escaping,
    // the browser still runs nothing.
    MHD_add_response_header(r.get(), "Content-Security-Policy",
                            "default-src 'none'; style-src 'unsafe-inline'");
    MHD_add_response_header(r.get(), "X-Content-Type-Options", "nosniff");
    return MHD_queue_response(c, MHD_HTTP_OK, r.get());
  }
};

Endpoint::~Endpoint() {
  if (!srv) return;
  // The reaper first: once it has stopped, no socket is shut down behind the daemon's back.
  srv->reaper.request_stop();
  if (srv->reaper.joinable()) srv->reaper.join();
  srv->daemon.reset();
}

namespace {

struct listening {
  int fd = -1;
  std::uint16_t port = 0;
};

// listenSocket makes the listening socket. The socket is made here, not by the daemon, so that
// a failure names its reason; errnoOut is that reason's number (0 when it has none).
Result<listening> listenSocket(const std::string& host, std::uint16_t port, int& errnoOut) {
  errnoOut = 0;
  std::string where = fmt::format("{}:{}", host, port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    return Errorf("cannot listen on {}: not an IPv4 address", where);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    errnoOut = errno;
    return Errorf("cannot listen on {}: {}", where, std::strerror(errnoOut));
  }
  auto fail = [&] {
    errnoOut = errno;
    ::close(fd);
    return Errorf("cannot listen on {}: {}", where, std::strerror(errnoOut));
  };
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0)
    return fail();
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail();
  return listening{fd, ntohs(addr.sin_port)};
}

}  // namespace

std::optional<Error> CheckListen(const std::string& host, std::uint16_t port, bool* inUse) {
  int err = 0;
  auto l = listenSocket(host, port, err);
  if (inUse) *inUse = !l && err == EADDRINUSE;
  if (!l) return l.error();
  ::close(l->fd);
  return std::nullopt;
}

Result<std::unique_ptr<Endpoint>> Listen(const std::string& host, std::uint16_t port,
                                         std::shared_ptr<Registry> reg, EndpointLimits limits,
                                         std::optional<StatusOptions> status) {
  std::string where = fmt::format("{}:{}", host, port);
  int err = 0;
  auto l = listenSocket(host, port, err);
  if (!l) return l.error();
  int fd = l->fd;

  std::unique_ptr<Endpoint> ep(new Endpoint);
  ep->port = l->port;
  ep->srv = std::make_unique<Endpoint::server>();
  auto* s = ep->srv.get();
  s->registry = std::move(reg);
  s->limits = limits;
  s->status = std::move(status);
  s->started = ProcessStartTime().value_or(unixNow());
  s->daemon.reset(MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC |
          MHD_USE_SUPPRESS_DATE_NO_CLOCK,
      0, nullptr, nullptr, &Endpoint::server::answer, s, MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_CONNECTION_LIMIT, limits.Connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      limits.PerAddress, MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(std::max<std::chrono::seconds::rep>(limits.Idle.count(), 1)),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, connectionMemory, MHD_OPTION_NOTIFY_CONNECTION,
      &Endpoint::server::notify, s, MHD_OPTION_URI_LOG_CALLBACK, &Endpoint::server::requestTarget,
      s, MHD_OPTION_END));
  if (!s->daemon) {
    ::close(fd);
    return Errorf("cannot listen on {}: the HTTP server did not start", where);
  }
  s->reaper = std::jthread([s](std::stop_token stop) { s->reap(stop); });
  return ep;
}

}  // namespace corvane::metrics
