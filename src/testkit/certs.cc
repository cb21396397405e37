/*
 * Makes X.509 certificates and P-256 keys in memory with OpenSSL and hands them out as PEM text.
 * MakeCerts drives the rest: it joins the names into one subject alternative name string, makes a
 * CA, signs a server certificate with the CA's key, then makes a second certificate signed with
 * its own key. The CA must come first, because the server certificate takes its issuer name, key
 * identifier and signature from it.
 */
#include "testkit/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "base/deleter.h"

namespace corvane::testkit {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate generation failed: ") + what);
}

KeyPtr newKey() {
  KeyPtr k(EVP_EC_gen("P-256"));
  check(k != nullptr, "key");
  return k;
}

// The context lets a value refer to the certificates: "hash" reads the subject's public key and
// "keyid:always" the issuer's key identifier, so both must be set before the call. X509_add_ext
// stores a copy, which is why ext is freed here.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer and issuerKey make the certificate its own issuer, signed with its own key.
CertPtr makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                 const std::string& san) {
  static long serial = 1;
  CertPtr c(X509_new());
  check(c != nullptr, "x509");
  // The version field counts from zero, so 2 means v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  // Valid from an hour ago, so a peer whose clock runs slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7 * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* iss = issuer != nullptr ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  if (ca) {
    addExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c.get(), iss, NID_ext_key_usage, "serverAuth");
    if (!san.empty()) addExt(c.get(), iss, NID_subject_alt_name, san);
  }
  addExt(c.get(), iss, NID_subject_key_identifier, "hash");
  // Like most real chains: verification then matches the issuer's key id against the CA's.
  if (issuer != nullptr) addExt(c.get(), iss, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers every field and extension set above.
  check(X509_sign(c.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return c;
}

std::string certPEM(X509* c) {
  std::unique_ptr<BIO, Deleter<BIO_free>> b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c);
  char* data = nullptr;
  // data points into the BIO's own memory, so the returned string must copy it before b is freed.
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string keyPEM(EVP_PKEY* k) {
  std::unique_ptr<BIO, Deleter<BIO_free>> b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Certs MakeCerts(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips,
                const std::string& commonName) {
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  std::string cn = !commonName.empty() ? commonName
                   : dnsNames.empty()  ? (ips.empty() ? "test" : ips.front())
                                       : dnsNames.front();

  Certs out;
  KeyPtr caKey = newKey();
  CertPtr ca = makeCert(caKey.get(), "corvane test CA", nullptr, nullptr, true, "");
  out.caPEM = certPEM(ca.get());

  KeyPtr srvKey = newKey();
  CertPtr srv = makeCert(srvKey.get(), cn, ca.get(), caKey.get(), false, san);
  out.server = {certPEM(srv.get()), keyPEM(srvKey.get())};

  KeyPtr selfKey = newKey();
  // Same cn and san as the server's, so a test that rejects this one does so over trust, not
  // names.
  CertPtr self = makeCert(selfKey.get(), cn, nullptr, nullptr, false, san);
  out.selfSigned = {certPEM(self.get()), keyPEM(selfKey.get())};
  return out;
}

}  // namespace corvane::testkit
