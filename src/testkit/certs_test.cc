/*
 * Checks that the roots pool from MakeCerts accepts the server certificate and rejects the
 * self-signed one, by running OpenSSL's chain verification on the PEM texts.
 */
#include "testkit/certs.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

namespace corvane::testkit {
namespace {

X509* parse(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return c;
}

// No host name is set on the context, so the result speaks for the chain and validity dates, not
// for the names.
bool verifies(const CertPool& pool, const std::string& pem) {
  X509* c = parse(pem);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, pool.Store(), c, nullptr);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_free(c);
  return ok;
}

TEST(MakeCerts, ServerChainsToTheCAAndSelfSignedDoesNot) {
  Certs certs = MakeCerts();
  auto roots = certs.Roots();
  EXPECT_EQ(roots->Count(), 1);
  EXPECT_TRUE(verifies(*roots, certs.server.certPEM));
  EXPECT_FALSE(verifies(*roots, certs.selfSigned.certPEM));
  EXPECT_NE(certs.server.keyPEM.find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
}  // namespace corvane::testkit
