#include "base/certpool.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvane
