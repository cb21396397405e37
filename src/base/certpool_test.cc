#include "base/certpool.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "base/deleter.h"
#include "testkit/certs.h"
#include "testkit/testkit.h"

namespace corvane {
namespace {

TEST(CertPool, SystemPoolIsBuiltOnceAndShared) {
  auto a = CertPool::System();
  auto b = CertPool::System();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_TRUE((*a)->IsSystem());
}

TEST(CertPool, PEMWithoutCertificatesGivesAnEmptyPool) {
  auto p = CertPool::FromPEM("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(p->Count(), 0);
  EXPECT_EQ(CertPool::FromPEM("garbage")->Count(), 0);
}

TEST(CertPool, FromFile) {
  testkit::TempDir dir;
  auto certs = testkit::MakeCerts();
  std::string good = dir.Write("ca.pem", certs.caPEM + certs.server.certPEM);
  std::string keyOnly = dir.Write("key.pem", certs.server.keyPEM);
  std::string missing = (dir.Path() / "missing.pem").string();

  auto sys = CertPool::FromFile("");
  ASSERT_TRUE(sys) << sys.error();
  EXPECT_EQ(sys->get(), CertPool::System()->get());
  auto pool = CertPool::FromFile(good);
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ((*pool)->Count(), 2);
  EXPECT_FALSE((*pool)->IsSystem());

  struct {
    std::string path, want;
  } failures[] = {
      {keyOnly, "error appending ca cert data from " + keyOnly + " to pool"},
      {missing, "error reading from ca certs file " + missing + ": No such file or directory"},
      {dir.Path().string(),
       "error reading from ca certs file " + dir.Path().string() + ": Is a directory"},
      {"/dev/zero", "error reading from ca certs file /dev/zero: file too large"},
  };
  for (const auto& f : failures) {
    auto got = CertPool::FromFile(f.path);
    ASSERT_FALSE(got) << f.path;
    EXPECT_EQ(got.error().Text(), f.want);
  }
}

// A pool is made once per content, not per path: copies of one bundle and the same file named
// several ways share it, while other bytes give a pool of their own.
TEST(CertPool, FilesOfTheSameBytesShareOnePool) {
  testkit::TempDir dir;
  auto certs = testkit::MakeCerts();
  auto other = testkit::MakeCerts();
  std::string a = dir.Write("a.pem", certs.caPEM);
  std::string copy = dir.Write("copy.pem", certs.caPEM);
  std::string spelled = (dir.Path() / "." / "." / "a.pem").string();
  std::string different = dir.Write("other.pem", other.caPEM);
  std::string longer = dir.Write("longer.pem", certs.caPEM + "\n");

  auto first = CertPool::FromFile(a);
  ASSERT_TRUE(first) << first.error();
  struct {
    std::string path;
    bool same;
  } cases[] = {{copy, true}, {spelled, true}, {different, false}, {longer, false}};
  for (const auto& c : cases) {
    auto got = CertPool::FromFile(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error();
    EXPECT_EQ(got->get() == first->get(), c.same) << c.path;
    EXPECT_EQ((*got)->Count(), 1) << c.path;
  }
  EXPECT_NE(CertPool::FromFile(different)->get(), CertPool::FromFile(longer)->get());

  // A file without certificates fails under its own path, whoever read the same bytes first.
  std::string keyA = dir.Write("keyA.pem", certs.server.keyPEM);
  std::string keyB = dir.Write("keyB.pem", certs.server.keyPEM);
  for (const auto& p : {keyA, keyB}) {
    auto got = CertPool::FromFile(p);
    ASSERT_FALSE(got) << p;
    EXPECT_EQ(got.error().Text(), "error appending ca cert data from " + p + " to pool");
  }
}

// One damaged block costs only itself: the certificates around it still count.
TEST(CertPool, DamagedBlocksAreSkipped) {
  auto certs = testkit::MakeCerts();
  const std::string& ca = certs.caPEM;
  const std::string& leaf = certs.server.certPEM;
  std::string badBase64 =
      "-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n";
  std::string badDER = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  std::string noEnd = "-----BEGIN CERTIFICATE-----\nMIIB\n";
  std::string key = certs.server.keyPEM;
  struct {
    const char* name;
    std::string pem;
    int want;
  } cases[] = {
      {"bad base64 first", badBase64 + ca, 1},
      {"bad base64 between", ca + badBase64 + leaf, 2},
      {"not a certificate inside", badDER + ca, 1},
      {"no END line before the next block", noEnd + ca + leaf, 2},
      {"no END line at the end", ca + noEnd, 1},
      {"key between", ca + key + leaf, 2},
      {"only damaged blocks", badBase64 + noEnd, 0},
      {"text around blocks", "# roots\n" + ca + "trailing words\n", 1},
      // A BEGIN counts only at the start of a line, as in the library's own reader.
      {"text before BEGIN on its line", "roots: " + ca + leaf, 1},
      {"blank before BEGIN", " " + ca, 0},
      {"text before a later BEGIN", ca + "# " + leaf, 1},
      {"CR LF line ends", "# roots\r\n" + ca, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(CertPool::FromPEM(c.pem)->Count(), c.want) << c.name;
}

// Every task verifies against the one shared pool, several at once, from the first use on. The
// thread sanitizer build reports it if the library still fills a shared certificate's caches
// during verification.
TEST(CertPool, ConcurrentVerificationsShareOneFreshPool) {
  auto certs = testkit::MakeCerts();
  auto pool = CertPool::FromPEM(certs.caPEM);
  ASSERT_EQ(pool->Count(), 1);
  constexpr int tasks = 4;
  std::latch start(tasks);
  std::atomic<int> verified = 0;
  {
    std::vector<std::jthread> verifiers;
    for (int i = 0; i < tasks; ++i)
      verifiers.emplace_back([&] {
        std::unique_ptr<BIO, Deleter<BIO_free>> bio(BIO_new_mem_buf(
            certs.server.certPEM.data(), static_cast<int>(certs.server.certPEM.size())));
        std::unique_ptr<X509, Deleter<X509_free>> cert(
            PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
        start.arrive_and_wait();
        if (cert && ctx &&
            X509_STORE_CTX_init(ctx.get(), pool->Store(), cert.get(), nullptr) == 1 &&
            X509_verify_cert(ctx.get()) == 1)
          ++verified;
      });
  }
  EXPECT_EQ(verified, tasks);
}

}  // namespace
}  // namespace corvane
