// CertPool is a set of trusted root certificates: the system's, or those of one PEM file. A pool
// never changes after it is made, so any number of clients and tasks may share it.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace corvane {

class CertPool {
 public:
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // System returns the operating system's trusted roots, loaded once per process and shared.
  static Result<std::shared_ptr<const CertPool>> System();
  // FromPEM makes a pool of every CERTIFICATE block in data that parses; blocks of other types,
  // blocks that do not decode and blocks without their END line are skipped. The count may be 0.
  static std::shared_ptr<const CertPool> FromPEM(const std::string& data);
  // FromFile makes a pool of the certificates of a PEM file, as FromPEM; an empty path gives the
  // system pool. Files of the same bytes share one pool, whatever their paths, as long as it is
  // held. Errors: "error getting the system ca certs pool: ...", "error reading from ca
  // certs file <path>: ..." and, when no certificate was found, "error appending ca cert data
  // from <path> to pool". A file past 64 MiB is refused as "file too large".
  static Result<std::shared_ptr<const CertPool>> FromFile(const std::string& path);

  // Store is the pool as an OpenSSL store; callers take their own reference with
  // X509_STORE_up_ref and must not add to it.
  X509_STORE* Store() const { return store; }
  // Count is the number of certificates added from PEM data (0 for the system pool).
  int Count() const { return count; }
  bool IsSystem() const { return system; }

 private:
  static std::shared_ptr<const CertPool> fromContent(const std::string& data);
  CertPool(X509_STORE* s, int count, bool system) : store(s), count(count), system(system) {}
  X509_STORE* store;
  int count;
  bool system;
};

}  // namespace corvane
