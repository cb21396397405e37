// sessions keeps the TLS sessions of the request routine, one cache per trust setting (the
// trusted roots and whether the peer is checked). A session is offered again only to the place
// it came from (host and port) and only under the setting whose verification it passed; the
// first handshake with a place is always verified in full. Safe to share between tasks.
#pragma once

#include <cstdint>
#include <memory>

#include "base/certpool.h"

namespace corvane::http {

class TLSSessions {
 public:
  TLSSessions(std::shared_ptr<const CertPool> roots, bool checkCert);
  ~TLSSessions();
  TLSSessions(const TLSSessions&) = delete;
  TLSSessions& operator=(const TLSSessions&) = delete;

  const std::shared_ptr<const CertPool>& Roots() const { return roots; }
  // ID tells this cache from every other made in the process, those gone included.
  std::uint64_t ID() const { return id; }
  bool CheckCert() const { return checkCert; }
  // Share is the libcurl share handle (CURLSH*) that holds the sessions; null if none could be
  // made, and then every handshake is a full one.
  void* Share() const { return share; }

 private:
  struct locks;
  std::shared_ptr<const CertPool> roots;  // held, so that no other pool takes its address
  bool checkCert;
  std::uint64_t id;
  std::unique_ptr<locks> mu;
  void* share = nullptr;
};

// SessionsFor returns the cache of one trust setting, the same one to every caller. Caches and
// their roots are kept for the life of the process.
std::shared_ptr<TLSSessions> SessionsFor(const std::shared_ptr<const CertPool>& roots,
                                         bool checkCert);

// CurlInit readies libcurl, once per process, before its first handle is made.
void CurlInit();

}  // namespace corvane::http
