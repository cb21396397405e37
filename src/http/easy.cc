#include "http/easy.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#include "base/logtext.h"
#include "base/os.h"
#include "base/strconv.h"

namespace corvane::http::detail {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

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
  return HeaderLine(*static_cast<exchange*>(p), std::string_view(buf, size * n)) ? size * n : 0;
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

// onOpenSocket makes curl's sockets as curl would, and keeps why one could not be made: curl's
// own text then only says that it could not connect.
curl_socket_t onOpenSocket(void* p, curlsocktype, curl_sockaddr* a) {
  int s = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (s < 0) static_cast<exchange*>(p)->socketErrno = errno;
  return s < 0 ? CURL_SOCKET_BAD : s;
}

// onSSLContext makes the caller's pool the only trusted roots. The store is shared, not copied,
// so no connection reads certificates again. A connection kept idle, or waiting for its answer,
// holds no record buffers.
CURLcode onSSLContext(CURL*, void* sslctx, void* pool) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set1_cert_store(ctx, static_cast<const CertPool*>(pool)->Store());
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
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

}  // namespace

bool HeaderLine(exchange& x, std::string_view line) {
  // curl hands a chunked body's trailers over here too; they are no part of the head, and one
  // that reads like a status line must not turn a failure into an answer.
  if (x.headDone) return true;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim 1xx answer's headers are dropped with it.
    size_t sp = line.find(' ');
    x.resp.proto = std::string(line.substr(0, sp));
    std::string_view status = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    x.resp.status = std::string(status);
    x.resp.code = 0;
    for (size_t i = 0;
         i < 3 && i < status.size() && std::isdigit(static_cast<unsigned char>(status[i])); ++i)
      x.resp.code = x.resp.code * 10 + (status[i] - '0');
    x.resp.headers.clear();
  } else if (line.empty()) {
    if (x.resp.code >= 200) {
      x.headDone = true;
      if (!x.req->readBody) {
        x.stoppedAtHead = true;
        return false;  // ends the transfer: the body is not wanted
      }
      // A length within the limit is taken at its word, so the body grows in one piece.
      std::string length = x.resp.Header("Content-Length");
      if (!length.empty() && length.find_first_not_of("0123456789") == std::string::npos &&
          length.size() < 19 && std::stoull(length) <= std::min(x.req->maxBody, MaxBody))
        x.resp.body.reserve(std::stoull(length));
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    x.resp.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                std::string(trim(line.substr(colon + 1))));
  }
  return true;
}

std::variant<checked, TransferError> Check(const TransferRequest& req, TrustSettings& trust) {
  auto fail = [](TransferError::Stage stage, std::string text) {
    return TransferError{stage, Error(std::move(text))};
  };
  checked c;
  c.url.reset(curl_url());
  if (!c.url) return fail(TransferError::Build, "out of memory");
  if (CURLUcode uc = curl_url_set(c.url.get(), CURLUPART_URL, req.url.c_str(), 0); uc != CURLUE_OK)
    return fail(TransferError::Build,
                "parse \"" + RedactURL(req.url) + "\": " + curl_url_strerror(uc));
  if (req.method != "PUT" && req.method != "GET")
    return fail(TransferError::Build, "unsupported method " + req.method);
  c.host = urlPart(c.url.get(), CURLUPART_HOST, CURLU_PUNYCODE);
  c.port = urlPart(c.url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  c.sessions = req.sessions ? req.sessions : trust.For(req.roots, req.checkCert);
  return c;
}

std::string Place(const checked& c) {
  return fmt::format("{}://{}:{} {}", urlPart(c.url.get(), CURLUPART_SCHEME, 0).value_or(""),
                     c.host.value_or(""), c.port.value_or(""), c.sessions->ID());
}

bool NeedsLookUp(const checked& c) { return c.host && !c.host->empty() && c.host->front() != '['; }

ListPtr ResolveEntry(const checked& c, const std::vector<std::string>& addrs) {
  if (addrs == std::vector<std::string>{*c.host}) return nullptr;  // a literal needs no entry
  std::string entry = *c.host + ":" + c.port.value_or("") + ":";
  for (size_t i = 0; i < addrs.size(); ++i) {
    const std::string& a = addrs[i];
    entry += (i == 0 ? "" : ",") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
  }
  return ListPtr(curl_slist_append(nullptr, entry.c_str()));
}

long TimeoutMs(std::chrono::steady_clock::time_point deadline,
               std::chrono::steady_clock::time_point now) {
  return static_cast<long>(std::min<std::chrono::milliseconds::rep>(
      std::max<std::chrono::milliseconds::rep>(
          1, std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()),
      LONG_MAX));
}

ListPtr Headers(const TransferRequest& req) {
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
  return headers;
}

void SetOptions(CURL* e, const attemptOptions& o) {
  const TransferRequest& req = o.req;
  TLSSessions& sessions = o.sessions;
  curl_easy_setopt(e, CURLOPT_CURLU, o.url);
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
  if (o.share != nullptr)
    curl_easy_setopt(e, CURLOPT_SHARE, o.share);
  else
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, o.timeoutMs);
  // Every request in flight holds a receive buffer of this size; the answers are small, and a
  // long one is only read in more pieces.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 4096L);
  if (o.resolved) curl_easy_setopt(e, CURLOPT_RESOLVE, o.resolved);
#if LIBCURL_VERSION_NUM >= 0x075700
  // Should curl look a name up all the same, its clean-up leaves the lookup behind.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  // A store curl kept from an earlier request would stand in for this request's roots.
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
  if (req.readBody && req.maxBody < static_cast<size_t>(std::numeric_limits<curl_off_t>::max()))
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxBody));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, o.errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, o.headers);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, o.x);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, o.x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, o.x);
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
    curl_easy_setopt(e, CURLOPT_READDATA, o.x);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
}

void Release(CURL* e) {
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(e, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(e, CURLOPT_SHARE, nullptr);
}

attempted Judge(exchange& x, CURLcode result, bool reused, const char* errbuf) {
  auto fail = [](TransferError::Stage stage, std::string text) {
    return attempted{TransferError{stage, Error(std::move(text))}};
  };
  const TransferRequest& req = *x.req;
  auto stage = x.headDone ? TransferError::Body : TransferError::Send;
  if (x.stoppedAtHead || (result == CURLE_OK && x.headDone)) {
    if (reused && x.resp.code == 408) return {std::move(x.resp), true};
    return {std::move(x.resp), false, true};
  }
  if (x.tooLarge || result == CURLE_FILESIZE_EXCEEDED)
    return fail(TransferError::Body, tooLargeText(req.maxBody));
  // Closed, or broken, before a status line came back: nothing of this request was answered.
  bool unanswered =
      x.resp.proto.empty() && (result == CURLE_OK || result == CURLE_GOT_NOTHING ||
                               result == CURLE_RECV_ERROR || result == CURLE_SEND_ERROR);
  // curl's texts may quote what the server sent.
  std::string text = result != CURLE_OK
                         ? EscapeControl(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result))
                         : "connection closed before the end of the response header";
  if (result == CURLE_COULDNT_CONNECT && x.socketErrno != 0)
    text += ": " + ErrnoText(x.socketErrno);
  auto failed = fail(stage, std::move(text));
  failed.again = reused && unanswered;
  return failed;
}

}  // namespace corvane::http::detail

namespace corvane::http {

std::string TransferResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return "";
}

}  // namespace corvane::http
