// sessions is a network's registry of trust settings (the trusted roots and whether the peer is
// checked): per setting, the TLS session caches and contexts of every stack that makes
// handshakes, libcurl's (a share handle) and those over the project's own sockets (the trap
// writer's and Carbon's, each a TLS context and sessions by place). A session is offered again
// only to the place it came from and only under the setting whose verification it passed; the
// first handshake with a place is always verified in full, and so is the first once the place's
// last full handshake is MaxSessionsAge old. Safe to share between tasks.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/certpool.h"

namespace corvane::http {

// MaxSessionsAge is how long sessions are resumed before a place is verified in full again: with
// TLS 1.3 each resumption brings a new session, so a server that keeps its ticket keys would
// otherwise never show its certificate again.
inline constexpr std::chrono::minutes MaxSessionsAge{10};

// SessionsBound is how many sessions a stack keeps per place at most: as many as the handshakes
// that may start there side by side, since a TLS 1.3 session is offered once. It is
// DefaultSessionsPerPlace until Set gives the sends the configuration lets run at once, and never
// beyond MaxSessionsPerPlace. One network's caches share one. Safe from any task.
inline constexpr std::size_t DefaultSessionsPerPlace = 8;
inline constexpr std::size_t MaxSessionsPerPlace = 1024;
class SessionsBound {
 public:
  std::size_t Get() const { return n.load(std::memory_order_relaxed); }
  // Set sets the bound to n, within DefaultSessionsPerPlace and MaxSessionsPerPlace; places
  // holding more shed their oldest as their next session comes.
  void Set(std::size_t n);

 private:
  std::atomic<std::size_t> n{DefaultSessionsPerPlace};
};

class TLSSessions {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // bound, when given, is how many sessions a place keeps; without, DefaultSessionsPerPlace.
  TLSSessions(std::shared_ptr<const CertPool> roots, bool checkCert,
              std::shared_ptr<const SessionsBound> bound = nullptr);
  ~TLSSessions();
  TLSSessions(const TLSSessions&) = delete;
  TLSSessions& operator=(const TLSSessions&) = delete;

  const std::shared_ptr<const CertPool>& Roots() const { return roots; }
  // ID tells this cache from every other made in the process, those gone included.
  std::uint64_t ID() const { return id; }
  bool CheckCert() const { return checkCert; }
  // Share is the libcurl share handle (CURLSH*) that holds the sessions, valid while the caller
  // holds it; null if none could be made, and then every handshake is a full one. Once the
  // handle is MaxSessionsAge old at now (the asking loop's clock) a fresh, empty one takes its
  // place; the old one is freed when
  // the last request holding it lets go. All places at once, not each on its own as Places:
  // libcurl offers a share's session to any request for the same host and port and tells no
  // one which handshakes were full, so a single place cannot be aged or refused its session.
  std::shared_ptr<void> Share(TimePoint now);

  // Places are one stack's sessions by place. A session is offered only while the full
  // handshake it descends from (its line) is younger than MaxSessionsAge: places age each on
  // their own, so that they do not all make a full handshake in the same moment, and a session
  // of an older line that comes late never takes the place of a newer one. A place holds up to
  // its bound's sessions (SessionsBound), the newest lines': a TLS 1.3 session is offered once, so
  // every session a server sends is kept for a handshake started beside the others; a TLS 1.2 one
  // is offered again and again, and only the newest is kept.
  class Places {
   public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // bound, when given, is how many sessions a place keeps; without, DefaultSessionsPerPlace.
    explicit Places(std::shared_ptr<const SessionsBound> bound = nullptr)
        : bound(std::move(bound)) {}
    ~Places();
    Places(const Places&) = delete;
    Places& operator=(const Places&) = delete;
    // Offer is a session of the place's newest line with a reference of the caller's, or null
    // when there is none that can be resumed, within its own lifetime, and of a line younger
    // than MaxSessionsAge at now; line, when given, gets the offered session's line. A TLS 1.3
    // session is spent once offered: it is no longer filed, and the connection that resumes it
    // gets a new one.
    SSL_SESSION* Offer(const std::string& place, TimePoint now, TimePoint* line = nullptr);
    // Holds tells whether the place has handed out a session since it was last forgotten,
    // however old its line and even if every one is spent.
    bool Holds(const std::string& place);
    // Keep takes over the caller's reference to s, of the given line. A TLS 1.2 session takes
    // the place of the place's others of its line or older; a TLS 1.3 one joins the others, and
    // past the bound the oldest lines' go first. A session of an older line than one
    // filed that it would replace, or one that would be the first to go, is dropped instead.
    void Keep(const std::string& place, SSL_SESSION* s, TimePoint line);
    // Forget drops the place's sessions: the next handshake there is a full one.
    void Forget(const std::string& place);
    // Clear drops every place's sessions.
    void Clear();
    // Filed is how many sessions of the place are filed, however old.
    std::size_t Filed(const std::string& place);

   private:
    struct filed {
      SSL_SESSION* session;
      TimePoint line;
    };
    // shelf is one place's sessions, oldest line first and, within a line, in the order kept.
    using shelf = std::vector<filed>;
    std::shared_ptr<const SessionsBound> bound;
    std::mutex mu;  // guards sessions
    std::map<std::string, shelf> sessions;
  };

  // Stack is what a context and its sessions serve. The stacks differ on the wire, and a
  // session is offered to the stack it came from only.
  enum class Stack { Trap, Carbon };
  // Sessions are the stack's sessions by place under this trust setting.
  std::shared_ptr<Places> Sessions(Stack stack);
  // Context is the stack's one TLS context of this trust setting, made at the first call: the
  // roots as the only trusted ones, the peer verified when CheckCert, sessions kept by the caller
  // (SessionPlace). The trap writer's offers HTTP/1.1; Carbon's takes TLS 1.2 at least. Null when
  // it cannot be made (ContextError tells why); Roots() must be set.
  SSL_CTX* Context(Stack stack);
  // ContextError is OpenSSL's reason, or "", when Context(stack) is null.
  std::string ContextError(Stack stack);

  // SessionPlace is what a connection made with a Context files its new sessions under, at a
  // fixed address for as long as the connection lives. A session that comes on the connection is
  // of the offered session's line when the handshake resumed, and of the connection's own full
  // handshake when it did not.
  struct SessionPlace {
    std::shared_ptr<Places> sessions;
    std::string place;
    bool filed = false;  // a session came on this connection
    Places::TimePoint offeredLine{};
    Places::TimePoint started{};
    // Attach, before the handshake, makes ssl file its sessions here and offers it the place's
    // session, if any, at now.
    void Attach(SSL* ssl, Places::TimePoint now);
  };
  static int SessionPlaceIndex();

  // DropForTesting lets go of every session and full handshake of every stack now: the next
  // handshake with each place is a full one.
  void DropForTesting();

 private:
  struct handle;
  struct context;
  // currentHandle is the handle of the current age, a new one once the last is too old; mu held.
  std::shared_ptr<handle> currentHandle(TimePoint now);
  std::shared_ptr<const CertPool> roots;  // held, so that no other pool takes its address
  bool checkCert;
  std::uint64_t id;
  std::mutex mu;  // guards current and made
  std::shared_ptr<handle> current;
  std::chrono::steady_clock::time_point made;
  std::unique_ptr<context> contexts[2];  // by Stack, each made once by Context
};

// TrustSettings holds the caches of every trust setting one network uses, one per roots and
// check: the same cache to every caller, kept, roots and all, while the registry lives. Safe to
// share between tasks.
class TrustSettings {
 public:
  TrustSettings() = default;
  TrustSettings(const TrustSettings&) = delete;
  TrustSettings& operator=(const TrustSettings&) = delete;
  std::shared_ptr<TLSSessions> For(const std::shared_ptr<const CertPool>& roots, bool checkCert);
  // SessionsPerPlace bounds the sessions of every cache the registry made or makes.
  SessionsBound& SessionsPerPlace() { return *perPlace; }

 private:
  std::mutex mu;  // guards caches
  std::map<std::pair<const CertPool*, bool>, std::shared_ptr<TLSSessions>> caches;
  std::shared_ptr<SessionsBound> perPlace = std::make_shared<SessionsBound>();
};

}  // namespace corvane::http
