#include "base/certpool.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <string_view>
#include <unordered_map>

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

// eachPEMBlock calls f with each block of data, from its BEGIN line through its END line. As in
// the library's own reader, a BEGIN only counts at the start of a line. A block whose END line is
// missing (another BEGIN line or the end of the data comes first) is passed over, so that one
// damaged block costs only itself.
template <typename F>
void eachPEMBlock(std::string_view data, F&& f) {
  constexpr std::string_view begin = "-----BEGIN ", dashes = "-----";
  auto beginLine = [&](size_t from) {
    size_t at = data.find(begin, from);
    while (at != std::string_view::npos && at != 0 && data[at - 1] != '\n')
      at = data.find(begin, at + 1);
    return at;
  };
  size_t pos = beginLine(0);
  while (pos != std::string_view::npos) {
    size_t labelAt = pos + begin.size();
    size_t labelEnd = data.find(dashes, labelAt);
    size_t lineEnd = data.find('\n', labelAt);
    size_t next = beginLine(labelAt);
    if (labelEnd == std::string_view::npos || labelEnd > lineEnd) {
      pos = next;
      continue;
    }
    std::string end = fmt::format("-----END {}-----", data.substr(labelAt, labelEnd - labelAt));
    size_t endAt = data.find(end, labelAt);
    if (endAt == std::string_view::npos || (next != std::string_view::npos && next < endAt)) {
      pos = next;
      continue;
    }
    f(data.substr(pos, endAt + end.size() - pos));
    pos = beginLine(endAt + end.size());
  }
}

// certificateOf returns the certificate of one PEM block, or nullptr when the block is of another
// type or does not decode.
X509* certificateOf(std::string_view block) {
  // The library wants the block's END line ended.
  std::string text(block);
  text += '\n';
  std::unique_ptr<BIO, Deleter<BIO_free>> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  X509* cert = nullptr;
  if (bio && PEM_read_bio(bio.get(), &name, &header, &der, &len) == 1) {
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = der;
      cert = d2i_X509(nullptr, &p, len);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  return cert;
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
  eachPEMBlock(data, [&](std::string_view block) {
    std::unique_ptr<X509, Deleter<X509_free>> cert(certificateOf(block));
    if (cert && X509_STORE_add_cert(s, cert.get()) == 1) ++count;
  });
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
  // Far more than every root there is; a wrong path such as /dev/zero fails instead of
  // reading until memory runs out.
  auto data = ReadFile(path, std::size_t{64} << 20);
  if (!data) return Errorf("error reading from ca certs file {}: {}", path, data.error());
  auto pool = fromContent(*data);
  if (pool->Count() == 0) return Errorf("error appending ca cert data from {} to pool", path);
  return pool;
}

std::shared_ptr<const CertPool> CertPool::fromContent(const std::string& data) {
  // One pool per content while anyone holds it: a decoded certificate costs about five times
  // its DER, and many targets may name copies of one bundle under paths of their own.
  // Pools are filed by the content's digest, so that a large file is not kept twice.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (EVP_Digest(data.data(), data.size(), md, &mdLen, EVP_sha256(), nullptr) != 1)
    return FromPEM(data);
  std::string key(reinterpret_cast<const char*>(md), mdLen);
  static std::mutex mu;
  static auto* pools = new std::unordered_map<std::string, std::weak_ptr<const CertPool>>;
  std::scoped_lock hold(mu);  // held while a new pool is made, so each content is decoded once
  if (auto it = pools->find(key); it != pools->end()) {
    if (auto live = it->second.lock()) return live;
  }
  std::erase_if(*pools, [](const auto& e) { return e.second.expired(); });
  auto pool = FromPEM(data);
  (*pools)[key] = pool;
  return pool;
}

}  // namespace corvane
