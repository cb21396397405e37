// carbonwrap writes one tagged Carbon plaintext line per call over TCP + TLS. Safe to share:
// read-only after NewCarbonClient; every call has its own connection and deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "base/certpool.h"
#include "base/clock.h"
#include "base/error.h"

namespace corvane::http {
class NetLoop;
class Network;
}  // namespace corvane::http

namespace corvane::carbonwrap {

struct CarbonTag {
  std::string Tag;
  std::string Value;
};

// CarbonValue is the sample: a float, an unsigned or a signed 64-bit integer. The other
// alternatives (none, a 32-bit integer, a text) exist so that callers can get them wrong, and a
// send refuses them.
using CarbonValue =
    std::variant<std::monostate, double, std::uint64_t, std::int64_t, std::int32_t, std::string>;

struct CarbonRequest {
  std::string Name;
  CarbonValue Value;
  bool IncludeEpoch = false;
  std::vector<CarbonTag> TagList;
};

// Fixed error values, returned as they are; compare with Error::Is.
inline const Error EmptyTagsError{"tags and values must not be empty"};
inline const Error TagsSpacesError{"tags and values must not contain spaces"};
inline const Error UnsupportedValueType{
    "carbon request values currently support float65, uint64, and int64"};
inline const Error BytesWrittenDoNotMatchPayloadError{
    "bytes written does not match bytes in payload"};

// A place (the dialled address and the checked name) is offered no session once its last full,
// verified handshake is http::MaxSessionsAge old, however many sessions it handed out since.
// The TLS context and the sessions of a trust setting are Carbon's in the network's registry of
// trust settings (http::Network::Sessions), apart from those of the HTTP side.

// Session ages, deadlines and the times in messages are read from the clock of the loop a send
// runs on (a test gives its network a clock of its own).

// In TLS 1.3 a server refuses a client (one that requires a client certificate) only after the
// client's handshake is over, so a send whose handshake was a full one waits, after its line and
// its close, for the server's answer: a session or data (accepted), its close, or an alert (the
// send fails); at most CloserBounds::answer, never past the write deadline. A resumed handshake
// shows that the server took the client before, and its send does not wait; nor does a full one
// within http::MaxSessionsAge of a full handshake after which the place sent a session.
// Once its line and its close are out, a TLS 1.3 connection lingers on the loop the send ran on,
// watched there for the session the server sends after the handshake, then is freed. The send
// does not wait for it. Destroying the client, or a stop of its ctx, frees what lingers of it.

// CloserBounds bound what lingers: for how long after the send (never past the send's write
// deadline), how many bytes a server may send, how many connections at once in the whole
// process, on all loops together (beyond that, a connection is closed with its send); and how
// long a send waits for the answer.
struct CloserBounds {
  std::chrono::milliseconds wait{250};
  std::uint64_t bytes = 16 * 1024;
  std::size_t held = 1024;
  std::chrono::milliseconds answer{1000};
};
// SetCloserBoundsForTesting replaces the bounds for connections handed over from now on;
// CloserBounds{} restores them.
void SetCloserBoundsForTesting(const CloserBounds& bounds);

struct CloserState {
  std::size_t held = 0;  // connections lingering now, on every loop
  bool running = false;  // any connection lingers
};
CloserState CloserStateForTesting();
// WaitCloserIdleForTesting waits until no connection lingers; false at the timeout.
bool WaitCloserIdleForTesting(std::chrono::milliseconds timeout);

class CarbonSendProvider {
 public:
  virtual ~CarbonSendProvider() = default;
  using SendDone = std::function<void(std::optional<Error>)>;
  // SendMetricAsync writes one line without holding the caller's thread while it waits: done gets
  // the outcome once, on the network loop's thread (http/netloop.h), never within the call. No
  // error means the whole line was handed to the connection.
  virtual void SendMetricAsync(const CarbonRequest& req, SendDone done) = 0;
};

class CarbonClient : public CarbonSendProvider {
 public:
  CarbonClient(std::stop_token ctx, std::uint64_t timeout, std::string checkAddress,
               std::string submissionAddress, bool checkCert,
               std::shared_ptr<const CertPool> rootca, std::shared_ptr<http::Network> network);
  CarbonClient(const CarbonClient&) = delete;
  CarbonClient& operator=(const CarbonClient&) = delete;
  ~CarbonClient() override;

  // SendMetricAsync runs the send on a loop of the client's network, from the name to the close,
  // chosen as every client chooses it (http::Network::Next). Destroying the client ends its sends
  // still running on every loop, as a stop of ctx would, and frees what lingers; it waits for that
  // unless called on a loop's thread.
  void SendMetricAsync(const CarbonRequest& req, SendDone done) override;

 private:
  struct tlsConfig;
  struct asyncState;
  struct sendOp;
  std::shared_ptr<asyncState> loopState();

  std::stop_token ctx;
  std::uint64_t timeout;  // seconds, for connect + handshake and for the write
  std::string network = "tcp";
  std::string checkAddress;
  std::string submissionAddress;
  std::shared_ptr<tlsConfig> tls;  // shared with the sends running on the loop
  std::shared_ptr<http::Network> net;

  std::mutex loopMu;                                             // guards states
  std::map<http::NetLoop*, std::shared_ptr<asyncState>> states;  // the sends, by loop
};

// NewCarbonClient never fails. rootca null means the system's trust store. Sends run on net.
std::shared_ptr<CarbonClient> NewCarbonClient(std::stop_token ctx, std::uint64_t timeout,
                                              const std::string& checkAddress,
                                              const std::string& submissionAddress, bool checkCert,
                                              std::shared_ptr<const CertPool> rootca,
                                              std::shared_ptr<http::Network> net);

// FormatLine builds the line a send writes, epoch included when asked (read from clock's wall
// time now: a send's loop's), or one of the fixed errors. No connection is made.
Result<std::string> FormatLine(const CarbonRequest& req, corvane::Clock& clock = *RealClock());

}  // namespace corvane::carbonwrap
