// Throwaway certificates for the tests' TLS peers, made in memory at test time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/certpool.h"

namespace corvane::testkit {

struct KeyPair {
  std::string certPEM;
  std::string keyPEM;
};

struct Certs {
  std::string caPEM;   // the authority that signed server
  KeyPair server;      // signed by the CA, valid for the names asked for
  KeyPair selfSigned;  // valid for the same names, signed by nobody trusted
  // Roots is a pool holding only the CA.
  std::shared_ptr<const CertPool> Roots() const { return CertPool::FromPEM(caPEM); }
};

// MakeCerts makes a fresh CA and server certificates for the DNS names and IP addresses given
// (as subject alternative names; the first DNS name is also the common name, unless commonName
// is given).
Certs MakeCerts(const std::vector<std::string>& dnsNames = {"localhost"},
                const std::vector<std::string>& ips = {"127.0.0.1"},
                const std::string& commonName = "");

}  // namespace corvane::testkit
