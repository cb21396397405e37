#include "http/sessions.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <ctime>
#include <string>

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using Places = TLSSessions::Places;

SSL_SESSION* resumable(const char* id, int version = TLS1_2_VERSION) {
  SSL_SESSION* s = SSL_SESSION_new();
  SSL_SESSION_set1_id(s, reinterpret_cast<const unsigned char*>(id),
                      std::char_traits<char>::length(id));
  SSL_SESSION_set_protocol_version(s, version);
  return s;
}

// ticket is a TLS 1.3 session: a server takes it once.
SSL_SESSION* ticket(const char* id) { return resumable(id, TLS1_3_VERSION); }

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

// Every TLS 1.3 session a place sent is kept and each is offered once, the newest line's first
// and the last kept first within it, so that handshakes started side by side each resume; the
// place still holds sessions once all are spent.
TEST(Places, TLS13SessionsAreEachOfferedOnce) {
  Places p;
  auto t0 = std::chrono::steady_clock::now();
  SSL_SESSION* a = ticket("a");
  SSL_SESSION* b = ticket("b");
  SSL_SESSION* c = ticket("c");
  SSL_SESSION* d = ticket("d");
  for (SSL_SESSION* s : {a, b, c, d}) SSL_SESSION_up_ref(s);  // to compare after they go
  p.Keep("a:443", a, t0);                                     // the two of the first full handshake
  p.Keep("a:443", b, t0);
  p.Keep("a:443", c, t0 + 1min);  // a newer full handshake's
  p.Keep("a:443", d, t0);         // a resumed connection's, of the first line, late
  EXPECT_EQ(p.Filed("a:443"), 4u);

  Places::TimePoint line{};
  struct {
    SSL_SESSION* want;
    Places::TimePoint line;
  } order[] = {{c, t0 + 1min}, {d, t0}, {b, t0}, {a, t0}};
  for (const auto& o : order) {
    EXPECT_EQ(offered(p, t0 + 2min, &line), o.want);
    EXPECT_EQ(line, o.line);
  }
  EXPECT_EQ(offered(p, t0 + 2min), nullptr) << "all spent";
  EXPECT_EQ(p.Filed("a:443"), 0u);
  EXPECT_TRUE(p.Holds("a:443")) << "the place hands out sessions";
  for (SSL_SESSION* s : {a, b, c, d}) SSL_SESSION_free(s);
}

// A TLS 1.2 session is resumed again and again: it is offered to every handshake, and only the
// newest line's is kept, beside the place's TLS 1.3 sessions.
TEST(Places, TLS12SessionIsOfferedAgainAndAgain) {
  Places p;
  auto t0 = std::chrono::steady_clock::now();
  SSL_SESSION* old = resumable("old");
  SSL_SESSION* now = resumable("now");
  SSL_SESSION* t13 = ticket("t13");
  SSL_SESSION_up_ref(now);
  SSL_SESSION_up_ref(t13);
  p.Keep("a:443", t13, t0);
  p.Keep("a:443", old, t0);
  p.Keep("a:443", now, t0 + 1min);
  SSL_SESSION_up_ref(now);
  p.Keep("a:443", now, t0 + 1min);  // filed already: that reference is let go
  EXPECT_EQ(p.Filed("a:443"), 2u) << "the older TLS 1.2 session went";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(offered(p, t0 + 2min), now) << i;
  EXPECT_EQ(p.Filed("a:443"), 2u);
  SSL_SESSION_free(now);
  SSL_SESSION_free(t13);
}

// A place keeps its network's SessionsBound of sessions: past it the oldest lines' go, and one
// that would be the first to go is dropped as it comes. The bound is the configuration's, within
// its limits.
TEST(Places, HoldsAtMostSessionsPerPlace) {
  struct {
    std::size_t set, want;
  } bounds[] = {{0, DefaultSessionsPerPlace},
                {DefaultSessionsPerPlace + 3, DefaultSessionsPerPlace + 3},
                {100000, MaxSessionsPerPlace}};
  auto bound = std::make_shared<SessionsBound>();
  EXPECT_EQ(bound->Get(), DefaultSessionsPerPlace);
  for (const auto& b : bounds) {
    bound->Set(b.set);
    EXPECT_EQ(bound->Get(), b.want) << b.set;
  }
  bound->Set(10);
  Places p(bound);
  auto t0 = std::chrono::steady_clock::now();
  SSL_SESSION* oldest = ticket("oldest");
  SSL_SESSION_up_ref(oldest);
  p.Keep("a:443", oldest, t0);
  for (int i = 0; i < 10; ++i) p.Keep("a:443", ticket("newer"), t0 + 1min);
  EXPECT_EQ(p.Filed("a:443"), 10u);
  p.Keep("a:443", ticket("late"), t0);  // of an older line than all ten: dropped
  EXPECT_EQ(p.Filed("a:443"), 10u);
  p.Keep("b:443", ticket("other"), t0);  // each place has its own bound
  EXPECT_EQ(p.Filed("b:443"), 1u);
  for (int i = 0; i < 10; ++i) EXPECT_NE(offered(p, t0 + 2min), oldest) << i;
  EXPECT_EQ(offered(p, t0 + 2min), nullptr);
  SSL_SESSION_free(oldest);
}

// A line MaxSessionsAge old is offered no more, with all its sessions, while a newer line's
// still are; a session past the lifetime its server gave it is never offered.
TEST(Places, LinesAgeEachOnTheirOwnAndSessionsOutliveNoLifetime) {
  Places p;
  auto t0 = std::chrono::steady_clock::now();
  SSL_SESSION* young = ticket("young");
  SSL_SESSION_up_ref(young);
  p.Keep("a:443", young, t0 + 5min);
  for (int i = 0; i < 3; ++i) p.Keep("a:443", ticket("old"), t0);
  SSL_SESSION* gone = ticket("gone");
  SSL_SESSION_set_time(gone, static_cast<long>(std::time(nullptr)) - 20);
  SSL_SESSION_set_timeout(gone, 10);
  p.Keep("a:443", gone, t0 + 6min);  // the newest line's, but outlived
  EXPECT_EQ(offered(p, t0 + 10min), young) << "the outlived one is passed over";
  EXPECT_EQ(offered(p, t0 + 10min), nullptr) << "the first line is MaxSessionsAge old";
  EXPECT_EQ(p.Filed("a:443"), 0u) << "what can never be offered is let go";
  EXPECT_TRUE(p.Holds("a:443"));
  p.Forget("a:443");
  EXPECT_FALSE(p.Holds("a:443"));
  SSL_SESSION_free(young);
}

}  // namespace
}  // namespace corvane::http
