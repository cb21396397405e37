// transfer holds the records of one libcurl exchange, which AsyncTransfer (http/multi.h) runs
// for the trap client and the API client: a single HTTP/1.1 exchange, no proxy, a deadline,
// cancellation by the run's token, and a shared certificate pool as the only trusted roots. The
// connection is a fresh one that the server is asked to close, unless the caller lets it be kept
// for the next exchange with the same place; TLS sessions are resumed per place and trust
// setting. Plain values: safe to copy between tasks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/certpool.h"
#include "base/error.h"
#include "http/resolve.h"
#include "http/sessions.h"

namespace corvane::http {

// KeptBound bounds the connections kept for later requests: per place (scheme, host and port
// under one trust setting) and in all.
struct KeptBound {
  size_t perPlace;
  size_t inAll;
};
inline constexpr KeptBound DefaultKept{16, 64};
inline constexpr size_t MaxKeptConnections = 1024;

// KeptConnections counts the connections that the AsyncTransfers of one network keep for later
// requests, all its loops together, against its bound (DefaultKept until Size). A connection
// counts from the first time it is kept until curl closes it. Safe from any task.
class KeptConnections {
 public:
  // Take counts a connection of place being kept; false when the bound is reached.
  bool Take(const std::string& place);
  void Give(const std::string& place);
  KeptBound Bound();
  // Size sizes the bound to the requests the configuration lets run at once, n, both per place
  // and in all, so that each of them finds a connection kept for it: at least 1, at most
  // MaxKeptConnections, however large the configuration. Set before the first request;
  // connections kept past a smaller bound stay until curl closes them.
  void Size(size_t n);

 private:
  std::mutex mu;  // guards perPlace, total and bound
  std::unordered_map<std::string, size_t> perPlace;
  size_t total = 0;
  KeptBound bound = DefaultKept;
};
// MaxIdleAge is how long an idle connection may still be used.
inline constexpr std::chrono::seconds MaxIdleAge{30};
// MaxConnLife bounds a kept connection's whole life, busy or idle, by that of a name's
// addresses: after the name moves, requests follow within that time.
inline constexpr std::chrono::seconds MaxConnLife = AnswerLife;

// MaxBody is the default limit of a body read: more than any answer the service reads needs.
inline constexpr size_t MaxBody = 4 << 20;

struct TransferRequest {
  std::string method = "GET";  // "GET", or "PUT" with body
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // added in this order
  std::string_view body;                                     // sent for PUT
  std::chrono::nanoseconds timeout{0};  // the whole exchange; not positive: already passed
  bool checkCert = true;
  std::shared_ptr<const CertPool> roots;  // trusted roots for https
  bool readBody = true;      // false: the exchange ends once the status and headers arrived
  size_t maxBody = MaxBody;  // a longer body fails the exchange when it is seen, unread
  // keepAlive lets the connection outlive the exchange for a later one to the same place; the
  // server is then not asked to close it. Without it the connection is fresh and closed after.
  bool keepAlive = false;
  // connLife is how long after it was made a kept connection may still take a request.
  std::chrono::seconds connLife = MaxConnLife;
  // sessions is the TLS session cache to use, made for roots and checkCert; none: the shared
  // one for them, found at each call.
  std::shared_ptr<TLSSessions> sessions;
};

struct TransferResponse {
  long code = 0;
  std::string status;  // code and reason phrase as the server sent them: "404 Not Found"
  std::string proto;   // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
  std::string body;
  // Drop closes the kept connection the answer came on, so that nothing more is read from it:
  // for an answer that belongs to another request. Set by AsyncTransfer for a kept connection;
  // call it within the completion, on the loop's thread.
  std::function<void()> Drop;

  // Header is the first value of the named header (any case), or "" when absent.
  std::string Header(std::string_view name) const;
};

// TransferError says how far an exchange got when it failed.
struct TransferError {
  enum Stage {
    Build,  // the request could not be made (the URL does not parse)
    Send,   // no answer: connection, TLS, deadline or cancellation
    Body,   // the answer's head arrived but its body could not be read, or was too long
  };
  Stage stage;
  Error err;
};

}  // namespace corvane::http
