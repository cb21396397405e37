// httptrap sends JSON documents to HTTP traps with PUT. One client is one set of destination
// settings (time limit, certificate check, trusted roots); the URL comes with each call. Safe to
// share: read-only after NewHTTPTrapClient, every call has its own connection and deadline.
// Sends run on the network loop's trap writer (http/freshput.h); what it does not take (a URL
// with credentials, another scheme) goes through libcurl.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/certpool.h"
#include "base/error.h"
#include "http/netloop.h"
#include "http/sessions.h"

namespace corvane::httptrap {

// SendDone gets the outcome of a send.
using SendDone = std::function<void(std::optional<Error>)>;

class SendHTTPTrapGeneralProvider {
 public:
  virtual ~SendHTTPTrapGeneralProvider() = default;
  // SendHTTPTrapGeneralAsync PUTs payload to trapURL without holding the caller's thread while it
  // waits; done gets the outcome once, on the network loop's thread (http/netloop.h), never
  // within the call. No error means the trap answered 200.
  virtual void SendHTTPTrapGeneralAsync(const std::string& trapURL, const std::string& payload,
                                        SendDone done) = 0;
};

class SendHTTPTrapProvider {
 public:
  virtual ~SendHTTPTrapProvider() = default;
  // SendHTTPTrapAsync sends {"<label with host name>":<unix seconds>} to trapURL, with its
  // outcome given to done as SendHTTPTrapGeneralAsync's is.
  virtual void SendHTTPTrapAsync(const std::string& trapURL, const std::string& trapLabel,
                                 const std::string& hostName, SendDone done) = 0;
};

class HTTPTrapClient : public SendHTTPTrapGeneralProvider, public SendHTTPTrapProvider {
 public:
  HTTPTrapClient(std::stop_token ctx, std::uint64_t timeout, bool checkCert,
                 std::shared_ptr<const CertPool> rootca, std::shared_ptr<http::Network> net);
  HTTPTrapClient(const HTTPTrapClient&) = delete;
  HTTPTrapClient& operator=(const HTTPTrapClient&) = delete;

  // Sends run on the network's loops in turn; the client holds the network.
  void SendHTTPTrapGeneralAsync(const std::string& trapURL, const std::string& payload,
                                SendDone done) override;
  void SendHTTPTrapAsync(const std::string& trapURL, const std::string& trapLabel,
                         const std::string& hostName, SendDone done) override;

  // UseLibcurlForTesting sends through libcurl (on the same loops) instead of the trap writer,
  // for comparisons.
  void UseLibcurlForTesting(bool on) { curlOnly.store(on, std::memory_order_relaxed); }

 private:
  http::NetLoop* net() { return &network->Next(); }

  std::stop_token ctx;
  std::uint64_t timeout;  // seconds per request
  bool checkCert;
  std::shared_ptr<const CertPool> rootca;
  std::shared_ptr<http::Network> network;
  std::shared_ptr<http::TLSSessions> sessions;  // shared by every client with these roots
  std::atomic<bool> curlOnly{false};
};

// NewHTTPTrapClient never fails; rootca is the only set of trusted roots. Sends run on net.
std::shared_ptr<HTTPTrapClient> NewHTTPTrapClient(std::stop_token ctx, std::uint64_t timeout,
                                                  bool checkCert,
                                                  std::shared_ptr<const CertPool> rootca,
                                                  std::shared_ptr<http::Network> net);

// ValidTrapLabel reports whether label is word characters followed by "|ST[host:%s]".
bool ValidTrapLabel(const std::string& label);

}  // namespace corvane::httptrap
