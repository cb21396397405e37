#include "http/sessions.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <string>

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using Places = TLSSessions::Places;

SSL_SESSION* resumable(const char* id) {
  SSL_SESSION* s = SSL_SESSION_new();
  SSL_SESSION_set1_id(s, reinterpret_cast<const unsigned char*>(id),
                      std::char_traits<char>::length(id));
  return s;
}

// offered is the session Offer gives at now, or null; the caller's reference goes back at once.
SSL_SESSION* offered(Places& p, Places::TimePoint now, Places::TimePoint* line = nullptr) {
  SSL_SESSION* s = p.Offer("a:443", now, line);
  if (s != nullptr) SSL_SESSION_free(s);
  return s;
}

// A session is offered only while the full handshake it descends from is young, and a session
// of an older line that comes late (a resumed connection's ticket, after a newer full handshake
// at the same place) never takes the newer one's place.
TEST(Places, OfferFollowsTheNewestLineAndAgesWithIt) {
  Places p;
  auto t0 = std::chrono::steady_clock::now();
  SSL_SESSION* first = resumable("first");
  SSL_SESSION* newer = resumable("newer");
  SSL_SESSION* late = resumable("late");
  SSL_SESSION_up_ref(newer);  // kept to compare after Keep takes the first reference

  EXPECT_EQ(offered(p, t0), nullptr) << "nothing filed";
  p.Keep("a:443", first, t0);
  Places::TimePoint line{};
  EXPECT_EQ(offered(p, t0 + 5min, &line), first);
  EXPECT_EQ(line, t0);

  p.Keep("a:443", newer, t0 + 8min);  // a full handshake at the place
  p.Keep("a:443", late, t0 + 1min);   // the older line's ticket, late
  EXPECT_EQ(offered(p, t0 + 12min, &line), newer);
  EXPECT_EQ(line, t0 + 8min);
  EXPECT_EQ(offered(p, t0 + 18min - 1s), newer);
  EXPECT_EQ(offered(p, t0 + 18min), nullptr) << "its line is MaxSessionsAge old";
  EXPECT_TRUE(p.Holds("a:443"));

  p.Forget("a:443");
  EXPECT_FALSE(p.Holds("a:443"));
  EXPECT_EQ(offered(p, t0 + 9min), nullptr);
  SSL_SESSION_free(newer);
}

}  // namespace
}  // namespace corvane::http
