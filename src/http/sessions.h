// sessions keeps the TLS sessions of the request routine, one cache per trust setting (the
// trusted roots and whether the peer is checked). A session is offered again only to the place
// it came from (host and port) and only under the setting whose verification it passed; the
// first handshake with a place is always verified in full, and so is the first after the cache
// turned MaxSessionsAge old. It serves both libcurl's handshakes (a share handle) and those of
// the trap writer (freshput.h: one TLS context, sessions by place); each keeps its own
// sessions, and both are dropped at once when MaxSessionsAge old. Safe to share between tasks.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/certpool.h"

namespace corvane::http {

// MaxSessionsAge is how long sessions are resumed before every place is verified in full
// again: with TLS 1.3 each resumption brings a new session, so a server that keeps its ticket
// keys would otherwise never show its certificate again.
inline constexpr std::chrono::minutes MaxSessionsAge{10};

class TLSSessions {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // now is the clock that ages the cache; tests drive their own.
  TLSSessions(std::shared_ptr<const CertPool> roots, bool checkCert,
              Clock now = std::chrono::steady_clock::now);
  ~TLSSessions();
  TLSSessions(const TLSSessions&) = delete;
  TLSSessions& operator=(const TLSSessions&) = delete;

  const std::shared_ptr<const CertPool>& Roots() const { return roots; }
  // ID tells this cache from every other made in the process, those gone included.
  std::uint64_t ID() const { return id; }
  bool CheckCert() const { return checkCert; }
  // Share is the libcurl share handle (CURLSH*) that holds the sessions, valid while the caller
  // holds it; null if none could be made, and then every handshake is a full one. Once the
  // handle is MaxSessionsAge old a fresh, empty one takes its place; the old one is freed when
  // the last request holding it lets go.
  std::shared_ptr<void> Share();

  // Places is one age's sessions of the trap writer's handshakes, by place (host and port).
  class Places {
   public:
    Places() = default;
    ~Places();
    Places(const Places&) = delete;
    Places& operator=(const Places&) = delete;
    // Offer is the place's session with a reference of the caller's, or null when there is
    // none that can be resumed.
    SSL_SESSION* Offer(const std::string& place);
    // Keep takes over the caller's reference to s, in place of the place's last one.
    void Keep(const std::string& place, SSL_SESSION* s);
    // Forget drops the place's session: the next handshake there is a full one.
    void Forget(const std::string& place);

   private:
    std::mutex mu;  // guards sessions
    std::map<std::string, SSL_SESSION*> sessions;
  };
  // Sessions are the places' sessions of the current age: a fresh, empty set once the last is
  // MaxSessionsAge old, as with Share; a connection files what it gets in the set it started
  // with.
  std::shared_ptr<Places> Sessions();
  // Context is the one TLS context of this trust setting for the trap writer, made at the
  // first call: the roots as the only trusted ones, the peer verified when CheckCert, sessions
  // kept by the caller (SessionPlace). Null when it cannot be made; Roots() must be set.
  SSL_CTX* Context();

  // SessionPlace is what a connection made with Context() files its new sessions under: set it
  // with SSL_set_ex_data(ssl, SessionPlaceIndex(), p) for as long as the connection lives.
  struct SessionPlace {
    std::shared_ptr<Places> sessions;
    std::string place;
  };
  static int SessionPlaceIndex();

  // DropForTesting lets go of every session now, as MaxSessionsAge does: the next handshake with
  // each place is a full one.
  void DropForTesting();

 private:
  struct handle;
  struct context;
  // currentHandle is the handle of the current age, a new one once the last is too old; mu held.
  std::shared_ptr<handle> currentHandle();
  std::shared_ptr<const CertPool> roots;  // held, so that no other pool takes its address
  bool checkCert;
  std::uint64_t id;
  Clock now;
  std::mutex mu;  // guards current and made
  std::shared_ptr<handle> current;
  std::chrono::steady_clock::time_point made;
  std::once_flag ctxOnce;
  std::unique_ptr<context> ctx;  // made once, by Context
};

// SessionsFor returns the cache of one trust setting, the same one to every caller. Caches and
// their roots are kept for the life of the process.
std::shared_ptr<TLSSessions> SessionsFor(const std::shared_ptr<const CertPool>& roots,
                                         bool checkCert);

}  // namespace corvane::http
