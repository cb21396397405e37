// sessions keeps the TLS sessions of the request routine, one cache per trust setting (the
// trusted roots and whether the peer is checked). A session is offered again only to the place
// it came from (host and port) and only under the setting whose verification it passed; the
// first handshake with a place is always verified in full, and so is the first after the cache
// turned MaxSessionsAge old. Safe to share between tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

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

 private:
  struct handle;
  std::shared_ptr<const CertPool> roots;  // held, so that no other pool takes its address
  bool checkCert;
  std::uint64_t id;
  Clock now;
  std::mutex mu;  // guards current and made
  std::shared_ptr<handle> current;
  std::chrono::steady_clock::time_point made;
};

// SessionsFor returns the cache of one trust setting, the same one to every caller. Caches and
// their roots are kept for the life of the process.
std::shared_ptr<TLSSessions> SessionsFor(const std::shared_ptr<const CertPool>& roots,
                                         bool checkCert);

}  // namespace corvane::http
