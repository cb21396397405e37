#include "http/sessions.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <utility>

#include "http/curlinit.h"
#include "http/tlsstep.h"

namespace corvane::http {

// handle is one share handle with the locks libcurl takes around its data.
struct TLSSessions::handle {
  std::mutex data[CURL_LOCK_DATA_LAST];
  CURLSH* share = nullptr;
  bool tried = false;  // share was asked for once

  ~handle() {
    if (share != nullptr) curl_share_cleanup(share);
  }
};

namespace {

void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
  static_cast<std::mutex*>(p)[data].lock();
}

void unlock(CURL*, curl_lock_data data, void* p) { static_cast<std::mutex*>(p)[data].unlock(); }

// onNewSession files every session the server hands out, TLS 1.3 tickets included, which come
// after the handshake, under the connection's place.
int onNewSession(SSL* ssl, SSL_SESSION* s) {
  auto* at = static_cast<TLSSessions::SessionPlace*>(
      SSL_get_ex_data(ssl, TLSSessions::SessionPlaceIndex()));
  if (at == nullptr || !at->sessions || SSL_SESSION_is_resumable(s) != 1) return 0;
  at->sessions->Keep(at->place, s, SSL_session_reused(ssl) == 1 ? at->offeredLine : at->started);
  at->filed = true;
  return 1;  // the reference is now the cache's
}

// newContext makes a stack's context, set as that stack has always put its handshakes on the
// wire; null when OpenSSL cannot.
SSL_CTX* newContext(TLSSessions::Stack stack, const CertPool& roots, bool checkCert) {
  bool trap = stack == TLSSessions::Stack::Trap;
  if (!trap && tls::socketMethod() == nullptr) return nullptr;
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  if (c == nullptr) return nullptr;
  if (!trap) SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // Sessions are kept by place in Places, not in OpenSSL's own cache.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(c, onNewSession);
  // One shared, read-only store: set1 takes a reference instead of copying the roots.
  SSL_CTX_set1_cert_store(c, roots.Store());
  if (trap) {
    // Records are read from the socket in as few reads as they came in: the connection is
    // read only through its SSL, which the writer drains before it waits on the socket.
    SSL_CTX_set_read_ahead(c, 1);
    // A server that closes without close_notify has still said all it had to.
    SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
  }
  // A connection spends most of its life waiting for the peer with nothing buffered: its
  // record buffers go back to the heap until the next read or write.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(c, checkCert ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  // Every certificate of the pool is an anchor, as for the API's transfers: a CA file that
  // holds only the issuing intermediate is trusted as its users mean it.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(c), X509_V_FLAG_PARTIAL_CHAIN);
  if (trap) {
    // Offered as libcurl offers it for HTTP/1.1.
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(c, alpn, sizeof alpn - 1);
  }
  return c;
}

}  // namespace

// context is one stack's TLS context and sessions.
struct TLSSessions::context {
  std::once_flag once;
  SSL_CTX* ctx = nullptr;
  std::string failed;  // OpenSSL's reason when ctx could not be made
  std::shared_ptr<Places> places;
  ~context() { SSL_CTX_free(ctx); }
};

namespace {

// spentOnce tells a session that a server takes once from one it takes again and again: a TLS
// 1.3 ticket is for one connection (a server may refuse it the second time), a TLS 1.2 session
// is resumed until it ages.
bool spentOnce(const SSL_SESSION* s) {
  return SSL_SESSION_get_protocol_version(s) >= TLS1_3_VERSION;
}

// outlived tells whether s is past the lifetime its server gave it: offered, it would make a full
// handshake all the same. The lifetime is counted as OpenSSL counts it, on the wall clock.
bool outlived(const SSL_SESSION* s) {
  return SSL_SESSION_get_time(s) + SSL_SESSION_get_timeout(s) <=
         static_cast<long>(std::time(nullptr));
}

}  // namespace

void SessionsBound::Set(std::size_t to) {
  n.store(std::clamp(to, DefaultSessionsPerPlace, MaxSessionsPerPlace), std::memory_order_relaxed);
}

TLSSessions::Places::~Places() { Clear(); }

SSL_SESSION* TLSSessions::Places::Offer(const std::string& place, TimePoint now, TimePoint* line) {
  std::scoped_lock hold(mu);
  auto it = sessions.find(place);
  if (it == sessions.end()) return nullptr;
  shelf& v = it->second;
  // The newest line's are at the back; what is too old for an offer now never will be again.
  while (!v.empty()) {
    filed f = v.back();
    if (now - f.line >= MaxSessionsAge) {
      for (auto& old : v) SSL_SESSION_free(old.session);
      v.clear();
      break;
    }
    if (SSL_SESSION_is_resumable(f.session) != 1 || outlived(f.session)) {
      SSL_SESSION_free(f.session);
      v.pop_back();
      continue;
    }
    if (line != nullptr) *line = f.line;
    if (spentOnce(f.session))
      v.pop_back();  // the shelf's reference becomes the caller's
    else
      SSL_SESSION_up_ref(f.session);
    return f.session;
  }
  return nullptr;
}

bool TLSSessions::Places::Holds(const std::string& place) {
  std::scoped_lock hold(mu);
  return sessions.count(place) != 0;
}

std::size_t TLSSessions::Places::Filed(const std::string& place) {
  std::scoped_lock hold(mu);
  auto it = sessions.find(place);
  return it == sessions.end() ? 0 : it->second.size();
}

void TLSSessions::Places::Keep(const std::string& place, SSL_SESSION* s, TimePoint line) {
  std::scoped_lock hold(mu);
  shelf& v = sessions[place];
  for (const auto& f : v) {
    if (f.session == s) {  // filed already: one reference is enough
      SSL_SESSION_free(s);
      return;
    }
  }
  if (!spentOnce(s)) {
    // One session resumed again and again serves every connection: the newest line's.
    for (const auto& f : v) {
      if (!spentOnce(f.session) && f.line > line) {
        SSL_SESSION_free(s);
        return;
      }
    }
    std::erase_if(v, [&](const filed& f) {
      if (spentOnce(f.session)) return false;
      SSL_SESSION_free(f.session);
      return true;
    });
  }
  auto at = std::upper_bound(v.begin(), v.end(), line,
                             [](TimePoint l, const filed& f) { return l < f.line; });
  v.insert(at, filed{s, line});
  std::size_t most = bound ? bound->Get() : DefaultSessionsPerPlace;
  if (v.size() > most) {
    auto drop = v.begin() + static_cast<std::ptrdiff_t>(v.size() - most);
    for (auto i = v.begin(); i != drop; ++i) SSL_SESSION_free(i->session);
    v.erase(v.begin(), drop);
  }
}

void TLSSessions::Places::Forget(const std::string& place) {
  std::scoped_lock hold(mu);
  if (auto it = sessions.find(place); it != sessions.end()) {
    for (auto& f : it->second) SSL_SESSION_free(f.session);
    sessions.erase(it);
  }
}

void TLSSessions::Places::Clear() {
  std::scoped_lock hold(mu);
  for (auto& [place, v] : sessions)
    for (auto& f : v) SSL_SESSION_free(f.session);
  sessions.clear();
}

void TLSSessions::SessionPlace::Attach(SSL* ssl, Places::TimePoint now) {
  SSL_set_ex_data(ssl, SessionPlaceIndex(), this);
  started = now;
  if (SSL_SESSION* offered = sessions->Offer(place, now, &offeredLine)) {
    SSL_set_session(ssl, offered);
    SSL_SESSION_free(offered);
  }
}

int TLSSessions::SessionPlaceIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

TLSSessions::TLSSessions(std::shared_ptr<const CertPool> roots, bool checkCert,
                         std::shared_ptr<const SessionsBound> bound)
    : roots(std::move(roots)), checkCert(checkCert) {
  static std::atomic<std::uint64_t> count{0};
  id = ++count;
  for (auto& c : contexts) {
    c = std::make_unique<context>();
    c->places = std::make_shared<Places>(bound);
  }
  CurlInit();
}

TLSSessions::~TLSSessions() = default;

std::shared_ptr<TLSSessions::handle> TLSSessions::currentHandle(TimePoint t) {
  if (current && t - made < MaxSessionsAge) return current;
  // Requests still running hold the old handle; it goes when they are done with it.
  current = std::make_shared<handle>();
  made = t;
  return current;
}

std::shared_ptr<void> TLSSessions::Share(TimePoint now) {
  std::scoped_lock hold(mu);
  auto h = currentHandle(now);
  // Made at the first libcurl request of the age: trap sends alone need none.
  if (!h->tried) {
    h->tried = true;
    CURLSH* sh = curl_share_init();
    if (sh == nullptr) return nullptr;
    if (curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, lock) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, unlock) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_USERDATA, static_cast<void*>(h->data)) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      curl_share_cleanup(sh);
      return nullptr;
    }
    h->share = sh;
  }
  if (h->share == nullptr) return nullptr;
  return {h, h->share};
}

void TLSSessions::DropForTesting() {
  {
    std::scoped_lock hold(mu);
    current.reset();
  }
  for (auto& c : contexts) c->places->Clear();
}

std::shared_ptr<TLSSessions::Places> TLSSessions::Sessions(Stack stack) {
  return contexts[static_cast<int>(stack)]->places;
}

SSL_CTX* TLSSessions::Context(Stack stack) {
  context& c = *contexts[static_cast<int>(stack)];
  std::call_once(c.once, [&] {
    if (!roots || SessionPlaceIndex() < 0) {
      c.failed = tls::opensslText();
      return;
    }
    c.ctx = newContext(stack, *roots, checkCert);
    if (c.ctx == nullptr) c.failed = tls::opensslText();
  });
  ERR_clear_error();
  return c.ctx;
}

std::string TLSSessions::ContextError(Stack stack) {
  context& c = *contexts[static_cast<int>(stack)];
  Context(stack);
  return c.failed;
}

std::shared_ptr<TLSSessions> TrustSettings::For(const std::shared_ptr<const CertPool>& roots,
                                                bool checkCert) {
  // A network has a few trust settings, and a request made without a client's cache still finds
  // the sessions and kept connections of the last one.
  std::scoped_lock hold(mu);
  auto& cache = caches[std::make_pair(roots.get(), checkCert)];
  if (!cache) cache = std::make_shared<TLSSessions>(roots, checkCert, perPlace);
  return cache;
}

}  // namespace corvane::http
