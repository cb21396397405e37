// FreshPuts runs the trap's exchange (one PUT on a fresh connection that the server is asked to
// close, the answer's head read and its body left unread) on an EventLoop without libcurl: the
// shared TCP steps (dial.h), TLS through the trust setting's one context with its sessions
// resumed per place (sessions.h), the request written with the bytes AsyncTransfer writes, and a
// strict, bounded reader of the answer's head. It fails with AsyncTransfer's texts where both
// meet the same fault. Requests it cannot take (other methods, caller's headers, kept
// connections, body reads, credentials in the URL, https without roots) stay AsyncTransfer's.
//
// Threads: FreshPuts belongs to its loop. Start is for the loop's thread (or before Start of the
// loop); completions run there. It is destroyed on the loop's thread or once the loop has
// stopped, and must go before the loop.
#pragma once

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>

#include "http/multi.h"
#include "http/resolve.h"
#include "http/sessions.h"
#include "http/transfer.h"
#include "loop/eventloop.h"

namespace corvane::http {

// MaxHead bounds the answer's status line and headers; a longer head fails the exchange.
inline constexpr size_t MaxHead = 16 << 10;

class FreshPuts {
 public:
  // helpers look names up; they must outlive the exchanges' look-ups. trust finds the session
  // cache of a request that brings none; it must outlive this.
  FreshPuts(loop::EventLoop& loop, LookUpHelpers& helpers, TrustSettings& trust);
  // Exchanges still running end unanswered: their completions are dropped uncalled.
  ~FreshPuts();
  FreshPuts(const FreshPuts&) = delete;
  FreshPuts& operator=(const FreshPuts&) = delete;

  // Start begins req (copied, body included) and returns true, or returns false without calling
  // done when the request is not one it takes. done gets the outcome once, on the loop's thread,
  // never inside Start. ctx cancels the exchange from any thread.
  bool Start(const TransferRequest& req, AsyncTransfer::Completion done, std::stop_token ctx = {});
  // InFlight is the number of exchanges started and not completed.
  size_t InFlight() const;

  struct impl;

 private:
  std::shared_ptr<impl> p;
};

// HeadOutcome is how reading an answer's head ended.
struct HeadOutcome {
  enum State { More, Done, Bad };
  State state = More;
  size_t used = 0;     // Done: the bytes of the head, the terminating empty line included
  std::string why;     // Bad: what is wrong with it
  TransferResponse r;  // Done: code, status, proto and headers
};

// ParseHead reads one head from the start of got: More while its empty line has not arrived
// (and got is within MaxHead), Done with the answer, or Bad for a head that breaks HTTP/1.x's
// form or is longer than MaxHead.
HeadOutcome ParseHead(std::string_view got);

}  // namespace corvane::http
