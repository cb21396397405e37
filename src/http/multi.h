// AsyncTransfer runs the exchanges that transfer.h describes, on an EventLoop instead of a
// thread per request: libcurl's multi interface is driven by the loop's watches and timers, so a
// request waiting for its answer holds no thread. Kept connections wait in the multi handle's
// connection cache, one per trust setting; one on which anything arrived while it was idle is
// never used again, and a request that finds its kept connection dead before any answer is sent
// once more on a new one. Names are looked up through LookUp's capped, shared look-ups by a
// few helper threads (at most MaxLookups, made as look-ups wait), never by libcurl; a name whose
// answer is kept, or an address, needs none. Deadlines count on the loop's clock, the one time
// source of everything on its thread.
//
// Threads: an AsyncTransfer belongs to its loop. Start, Cancel and InFlight are for the loop's
// thread (or before Start of the loop); completions run there. It is destroyed on the loop's
// thread or once the loop has stopped, and must go before the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <variant>

#include "http/resolve.h"
#include "http/sessions.h"
#include "http/transfer.h"
#include "loop/eventloop.h"

namespace corvane::http {

class AsyncTransfer {
 public:
  using Outcome = std::variant<TransferResponse, TransferError>;
  // Completion gets the exchange's outcome, once, on the loop's thread, never inside Start.
  using Completion = std::function<void(Outcome)>;
  using ID = std::uint64_t;

  // helpers, when given, are the look-up helpers to share; they must outlive the exchanges'
  // look-ups (the loop's owner joins them after this is gone). trust, when given, finds the
  // session cache of a request that brings none; kept, when given, counts the connections kept
  // against the network's bound; both must outlive this. Without one, it makes its own.
  explicit AsyncTransfer(loop::EventLoop& loop, LookUpHelpers* helpers = nullptr,
                         TrustSettings* trust = nullptr, KeptConnections* kept = nullptr);
  // Exchanges still running end unanswered: their completions are dropped uncalled.
  ~AsyncTransfer();
  AsyncTransfer(const AsyncTransfer&) = delete;
  AsyncTransfer& operator=(const AsyncTransfer&) = delete;

  // Start begins req (copied, body included) and returns its ID. ctx cancels it as Cancel does,
  // from any thread.
  ID Start(const TransferRequest& req, Completion done, std::stop_token ctx = {});
  // Cancel ends a running exchange at once with "request cancelled"; false when it had ended.
  bool Cancel(ID id);
  // InFlight is the number of exchanges started and not completed.
  size_t InFlight() const;

  struct impl;

 private:
  std::shared_ptr<impl> p;
};

}  // namespace corvane::http
