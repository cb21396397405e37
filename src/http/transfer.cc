#include "http/transfer.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "base/deleter.h"
#include "base/logtext.h"
#include "base/strconv.h"
#include "http/curlinit.h"
#include "http/resolve.h"
#include "http/sessions.h"

namespace corvane::http {
namespace {

using EasyPtr = std::unique_ptr<CURL, Deleter<curl_easy_cleanup>>;
using MultiPtr = std::unique_ptr<CURLM, Deleter<curl_multi_cleanup>>;
using URLPtr = std::unique_ptr<CURLU, Deleter<curl_url_cleanup>>;
using ListPtr = std::unique_ptr<curl_slist, Deleter<curl_slist_free_all>>;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// exchange is the state the callbacks of one transfer share.
struct exchange {
  const TransferRequest* req = nullptr;
  size_t sent = 0;
  TransferResponse resp;
  bool headDone = false;       // the final status line and its headers arrived
  bool stoppedAtHead = false;  // ended on purpose after the head (readBody false)
  bool tooLarge = false;       // the body passed req->maxBody
};

std::string tooLargeText(size_t limit) {
  return "response body larger than " + std::to_string(limit) + " bytes";
}

size_t onRead(char* buf, size_t size, size_t n, void* p) {
  auto* x = static_cast<exchange*>(p);
  size_t k = std::min(size * n, x->req->body.size() - x->sent);
  std::memcpy(buf, x->req->body.data() + x->sent, k);
  x->sent += k;
  return k;
}

size_t onHeader(char* buf, size_t size, size_t n, void* p) {
  auto* x = static_cast<exchange*>(p);
  std::string_view line(buf, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim 1xx answer's headers are dropped with it.
    size_t sp = line.find(' ');
    x->resp.proto = std::string(line.substr(0, sp));
    std::string_view status = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    x->resp.status = std::string(status);
    x->resp.code = 0;
    for (size_t i = 0;
         i < 3 && i < status.size() && std::isdigit(static_cast<unsigned char>(status[i])); ++i)
      x->resp.code = x->resp.code * 10 + (status[i] - '0');
    x->resp.headers.clear();
  } else if (line.empty()) {
    if (x->resp.code >= 200) {
      x->headDone = true;
      if (!x->req->readBody) {
        x->stoppedAtHead = true;
        return 0;  // ends the transfer: the body is not wanted
      }
      // A length within the limit is taken at its word, so the body grows in one piece.
      std::string length = x->resp.Header("Content-Length");
      if (!length.empty() && length.find_first_not_of("0123456789") == std::string::npos &&
          length.size() < 19 && std::stoull(length) <= std::min(x->req->maxBody, MaxBody))
        x->resp.body.reserve(std::stoull(length));
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    x->resp.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

size_t onWrite(char* buf, size_t size, size_t n, void* p) {
  auto* x = static_cast<exchange*>(p);
  if (!x->req->readBody) return size * n;
  if (size * n > x->req->maxBody - x->resp.body.size()) {
    x->tooLarge = true;
    return 0;  // ends the transfer with what was read so far
  }
  x->resp.body.append(buf, size * n);
  return size * n;
}

// onSSLContext makes the caller's pool the only trusted roots. The store is shared, not copied,
// so no connection reads certificates again.
CURLcode onSSLContext(CURL*, void* sslctx, void* pool) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx),
                          static_cast<const CertPool*>(pool)->Store());
  return CURLE_OK;
}

// urlPart is one part of a parsed URL, or nothing when it has none.
std::optional<std::string> urlPart(CURLU* url, CURLUPart what, unsigned flags) {
  char* part = nullptr;
  if (curl_url_get(url, what, &part, flags) != CURLUE_OK) {
    // Without IDN support a name stays as written.
    if (flags == 0 || curl_url_get(url, what, &part, 0) != CURLUE_OK) return std::nullopt;
  }
  std::string out(part);
  curl_free(part);
  return out;
}

// agent is a transfer handle with the multi handle that drives it. Agents go from request to
// request instead of being made for each; the multi handle keeps the agent's one idle
// connection, which only requests to the same place under the same trust setting get.
struct agent {
  EasyPtr easy;
  MultiPtr multi;
  curl_socket_t sock = CURL_SOCKET_BAD;  // the kept connection's socket, if one is kept
};

std::unique_ptr<agent> newAgent() {
  auto a = std::make_unique<agent>();
  a->easy.reset(curl_easy_init());
  a->multi.reset(curl_multi_init());
  if (!a->easy || !a->multi) return nullptr;
  curl_multi_setopt(a->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
  return a;
}

// spoiled says whether anything (data, end of stream, an error) arrived on the agent's kept
// connection while it was idle. Such a connection is out of step with its requests: whatever
// it sent answers nothing asked, so the connection is never used again. curl's own check takes
// readable data for a sign of life.
bool spoiled(const agent& a) {
  if (a.sock == CURL_SOCKET_BAD) return false;
  pollfd p{a.sock, POLLIN | POLLPRI | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) != 0;
}

// agentPool holds the idle agents by place; "" holds those that keep no connection.
class agentPool {
 public:
  // take returns an idle agent for place whose connection is sound, or a new one; fresh: a new
  // one in any case.
  std::unique_ptr<agent> take(const std::string& place, bool fresh) {
    while (!fresh) {
      std::unique_ptr<agent> a;
      {
        std::scoped_lock hold(mu);
        auto it = idle.find(place);
        if (it == idle.end() || it->second.empty()) break;
        a = std::move(it->second.back());
        it->second.pop_back();
        --count;
      }
      if (!spoiled(*a)) return a;
      // a goes here, with its connection, outside the lock.
    }
    return newAgent();
  }

  // give keeps a for a later request to place, or lets it go (with its connection) when the
  // place has its share. When the pool is full, an agent kept for another place makes room:
  // places nobody asks for any more do not hold the pool.
  void give(const std::string& place, std::unique_ptr<agent> a) {
    std::unique_ptr<agent> evicted;  // let go after the lock
    std::scoped_lock hold(mu);
    auto& list = idle[place];
    if (list.size() >= MaxIdlePerPlace) return;
    if (count >= MaxIdleAgents) {
      auto other = std::find_if(idle.begin(), idle.end(), [&](const auto& e) {
        return e.first != place && !e.second.empty();
      });
      if (other == idle.end()) return;
      evicted = std::move(other->second.front());
      other->second.erase(other->second.begin());
      if (other->second.empty()) idle.erase(other);
      --count;
    }
    list.push_back(std::move(a));
    ++count;
  }

 private:
  std::mutex mu;  // guards idle and count
  std::map<std::string, std::vector<std::unique_ptr<agent>>> idle;
  size_t count = 0;
};

agentPool& agents() {
  // Never destroyed: a request may still be running while the process exits.
  static auto* pool = new agentPool;
  return *pool;
}

// attemptSetting is what the attempts of one request share.
struct attemptSetting {
  const TransferRequest& req;
  CURLU* url;
  curl_slist* resolved;
  std::chrono::steady_clock::time_point deadline;
  TLSSessions& sessions;
  const std::string& place;
};

// attempted is one attempt's outcome. again says that a kept connection turned out dead before
// any of the request was answered: the server had closed it, or answered 408 to say it gave up
// on it.
struct attempted {
  std::variant<TransferResponse, TransferError> got;
  bool again = false;
};

// attempt runs the request once, on a kept connection for its place or, with fresh, on a new one.
attempted attempt(std::stop_token ctx, const attemptSetting& set, bool fresh) {
  auto fail = [](TransferError::Stage stage, std::string text) {
    return attempted{TransferError{stage, Error(std::move(text))}};
  };
  const TransferRequest& req = set.req;
  TLSSessions& sessions = set.sessions;
  const std::string& place = set.place;
  long timeoutMs = static_cast<long>(std::min<std::chrono::milliseconds::rep>(
      std::max<std::chrono::milliseconds::rep>(
          1, std::chrono::ceil<std::chrono::milliseconds>(set.deadline -
                                                          std::chrono::steady_clock::now())
                 .count()),
      LONG_MAX));
  auto deadline = set.deadline;
  std::unique_ptr<agent> ag = agents().take(place, fresh);
  if (!ag) return fail(TransferError::Send, "out of memory");
  bool hadConn = ag->sock != CURL_SOCKET_BAD;
  ag->sock = CURL_SOCKET_BAD;
  // Held until the handle has let go of it below.
  std::shared_ptr<void> share = sessions.Share();
  CURL* e = ag->easy.get();
  CURLM* m = ag->multi.get();
  // Nothing of the agent's last request stays: options, headers, body, deadline.
  curl_easy_reset(e);
  exchange x;
  x.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {0};

  bool hasAccept = false;
  ListPtr headers;
  auto addHeader = [&](const std::string& h) {
    headers.reset(curl_slist_append(headers.release(), h.c_str()));
  };
  for (const auto& [k, v] : req.headers) {
    addHeader(k + ": " + v);
    hasAccept = hasAccept || EqualFold(k, "Accept");
  }
  // Only the caller's headers go out, besides those HTTP needs; "Name:" removes curl's own.
  if (!hasAccept) addHeader("Accept:");
  addHeader("Expect:");
  if (!req.keepAlive) addHeader("Connection: close");

  curl_easy_setopt(e, CURLOPT_CURLU, set.url);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  if (!req.keepAlive) {
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(MaxIdleAge.count()));
    // A busy connection never goes idle long enough to be let go; bounding its whole life
    // makes requests follow a name's new address once its old one is no longer used.
    curl_easy_setopt(e, CURLOPT_MAXLIFETIME_CONN, static_cast<long>(req.connLife.count()));
  }
  // Sessions live in the trust setting's share only: a handle's own cache would carry them to
  // the next request, whatever its trust setting.
  if (share != nullptr)
    curl_easy_setopt(e, CURLOPT_SHARE, share.get());
  else
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);
  if (set.resolved) curl_easy_setopt(e, CURLOPT_RESOLVE, set.resolved);
#if LIBCURL_VERSION_NUM >= 0x075700
  // Should curl look a name up all the same, its clean-up leaves the lookup behind.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  // A store curl kept from an earlier request would stand in for this request's roots.
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
  if (req.readBody && req.maxBody < static_cast<size_t>(std::numeric_limits<curl_off_t>::max()))
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxBody));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  if (sessions.Roots()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<CertPool*>(sessions.Roots().get()));
  }
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, sessions.CheckCert() ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, sessions.CheckCert() ? 2L : 0L);
  if (req.method == "PUT") {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    // The documents are small; a kept handle need not hold curl's default 64 KiB for them.
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &x);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }

  // The handle lets go of this request's lists and share before it goes back to the pool;
  // an agent whose request failed is not kept.
  bool keep = false;
  struct release {
    std::unique_ptr<agent>& ag;
    const std::string& place;
    bool& keep;
    ~release() {
      CURL* e = ag->easy.get();
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(e, CURLOPT_RESOLVE, nullptr);
      curl_easy_setopt(e, CURLOPT_CURLU, nullptr);
      curl_easy_setopt(e, CURLOPT_SHARE, nullptr);
      if (keep) agents().give(place, std::move(ag));
    }
  } handBack{ag, place, keep};

  curl_multi_add_handle(m, e);
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  {
    // Cancellation wakes the wait below at once; the callback ends before the request does.
    std::stop_callback wake(ctx, [m] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
        curl_multi_remove_handle(m, e);
        return fail(x.headDone ? TransferError::Body : TransferError::Send,
                    curl_multi_strerror(mc));
      }
      if (running == 0) break;
      if (ctx.stop_requested()) {
        cancelled = true;
        break;
      }
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // curl wakes earlier for its own timers, the deadline among them.
      int waitMs = static_cast<int>(
          std::clamp<std::chrono::milliseconds::rep>(left.count() + 1, 1, INT_MAX));
      curl_multi_poll(m, nullptr, 0, waitMs, nullptr);
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }
  }
  // The socket of a connection kept for the next request, watched while the agent is idle; it
  // is known only while the handle is still in the multi handle.
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (req.keepAlive && curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK)
    sock = CURL_SOCKET_BAD;
  long connects = 0;
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
  bool reused = hadConn && connects == 0;
  curl_multi_remove_handle(m, e);

  auto stage = x.headDone ? TransferError::Body : TransferError::Send;
  if (cancelled) return fail(stage, "request cancelled");
  if (x.stoppedAtHead || (result == CURLE_OK && x.headDone)) {
    if (reused && x.resp.code == 408) return {std::move(x.resp), true};
    ag->sock = sock;
    keep = true;
    return {std::move(x.resp)};
  }
  if (x.tooLarge || result == CURLE_FILESIZE_EXCEEDED)
    return fail(TransferError::Body, tooLargeText(req.maxBody));
  // Closed, or broken, before a status line came back: nothing of this request was answered.
  bool unanswered =
      x.resp.proto.empty() && (result == CURLE_OK || result == CURLE_GOT_NOTHING ||
                               result == CURLE_RECV_ERROR || result == CURLE_SEND_ERROR);
  // curl's texts may quote what the server sent.
  auto failed =
      result != CURLE_OK
          ? fail(stage, EscapeControl(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result)))
          : fail(stage, "connection closed before the end of the response header");
  failed.again = reused && unanswered;
  return failed;
}

}  // namespace

std::string TransferResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return "";
}

std::variant<TransferResponse, TransferError> Transfer(std::stop_token ctx,
                                                       const TransferRequest& req) {
  CurlInit();
  auto fail = [](TransferError::Stage stage, std::string text) {
    return TransferError{stage, Error(std::move(text))};
  };

  URLPtr url(curl_url());
  if (!url) return fail(TransferError::Build, "out of memory");
  if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0); uc != CURLUE_OK)
    return fail(TransferError::Build,
                "parse \"" + RedactURL(req.url) + "\": " + curl_url_strerror(uc));
  if (req.method != "PUT" && req.method != "GET")
    return fail(TransferError::Build, "unsupported method " + req.method);

  auto start = std::chrono::steady_clock::now();
  if (ctx.stop_requested()) return fail(TransferError::Send, "request cancelled");
  if (req.timeout <= std::chrono::nanoseconds::zero())
    return fail(TransferError::Send, "deadline exceeded");
  auto deadline = start + req.timeout;

  auto host = urlPart(url.get(), CURLUPART_HOST, CURLU_PUNYCODE);
  auto port = urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // curl's own lookup cannot be left behind at the deadline (its clean-up waits for it), so the
  // name is looked up here and curl is handed the addresses. The URL keeps the name, and with
  // it the TLS server name and the certificate's host check.
  ListPtr resolved;
  if (host && !host->empty() && host->front() != '[') {
    auto addrs = Resolve(ctx, *host, deadline);
    if (!addrs) return TransferError{TransferError::Send, addrs.error()};
    if (*addrs != std::vector<std::string>{*host}) {  // a literal needs no entry
      std::string entry = *host + ":" + port.value_or("") + ":";
      for (size_t i = 0; i < addrs->size(); ++i) {
        const std::string& a = (*addrs)[i];
        entry += (i == 0 ? "" : ",") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
      }
      resolved.reset(curl_slist_append(nullptr, entry.c_str()));
    }
  }
  std::shared_ptr<TLSSessions> sessions =
      req.sessions ? req.sessions : SessionsFor(req.roots, req.checkCert);
  // A kept connection is only handed to a request for the same place under the same trust.
  std::string place;
  if (req.keepAlive) {
    place = fmt::format("{}://{}:{} {}", urlPart(url.get(), CURLUPART_SCHEME, 0).value_or(""),
                        host.value_or(""), port.value_or(""), sessions->ID());
  }
  attemptSetting set{req, url.get(), resolved.get(), deadline, *sessions, place};
  auto first = attempt(ctx, set, false);
  // A kept connection that the server had given up on is no answer: the request goes once more,
  // on a connection of its own, within the same deadline.
  if (first.again && !ctx.stop_requested() && std::chrono::steady_clock::now() < deadline)
    return std::move(attempt(ctx, set, true).got);
  return std::move(first.got);
}

}  // namespace corvane::http
