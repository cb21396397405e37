#include "base/certpool.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <limits>
#include <mutex>

#include "base/deleter.h"
#include "base/os.h"

namespace corvane {

namespace {

// settle fills every certificate's cached extensions now. OpenSSL fills them on first use, and
// the store is shared by every task: two handshakes that meet an unfilled certificate at once
// race inside the library.
void settle(X509_STORE* s) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(s);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
      X509_check_purpose(cert, -1, 0);
}

}  // namespace

CertPool::~CertPool() { X509_STORE_free(store); }

Result<std::shared_ptr<const CertPool>> CertPool::System() {
  // Built once: loading the system store costs tens of milliseconds.
  static std::once_flag once;
  static std::shared_ptr<const CertPool> pool;
  static std::optional<Error> failure;
  std::call_once(once, [] {
    X509_STORE* s = X509_STORE_new();
    if (s == nullptr || X509_STORE_set_default_paths(s) != 1) {
      X509_STORE_free(s);
      unsigned long e = ERR_get_error();
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      failure = Error(e != 0 ? buf : "cannot load the system trust store");
      return;
    }
    settle(s);
    ERR_clear_error();
    pool = std::shared_ptr<const CertPool>(new CertPool(s, 0, true));
  });
  if (failure) return *failure;
  return pool;
}

std::shared_ptr<const CertPool> CertPool::FromPEM(const std::string& data) {
  X509_STORE* s = X509_STORE_new();
  int count = 0;
  std::unique_ptr<BIO, Deleter<BIO_free>> bio(
      BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) break;
    if (std::string(name) == "CERTIFICATE") {
      const unsigned char* p = der;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr) {
        if (X509_STORE_add_cert(s, cert) == 1) ++count;
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  settle(s);
  ERR_clear_error();
  return std::shared_ptr<const CertPool>(new CertPool(s, count, false));
}

Result<std::shared_ptr<const CertPool>> CertPool::FromFile(const std::string& path) {
  if (path.empty()) {
    auto sys = System();
    if (!sys) return Errorf("error getting the system ca certs pool: {}", sys.error());
    return *sys;
  }
  auto data = ReadFile(path, std::numeric_limits<std::size_t>::max() / 2);
  if (!data) return Errorf("error reading from ca certs file {}: {}", path, data.error());
  auto pool = FromPEM(*data);
  if (pool->Count() == 0) return Errorf("error appending ca cert data from {} to pool", path);
  return pool;
}

}  // namespace corvane
