#include "httptrap/httptrap.h"

#include <algorithm>
#include <chrono>
#include <variant>

#include "base/jsontext.h"
#include "base/logtext.h"
#include "http/netloop.h"
#include "http/transfer.h"

namespace corvane::httptrap {
namespace {

constexpr std::string_view labelSuffix = "|ST[host:%s]";

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool ValidTrapLabel(const std::string& label) {
  if (label.size() <= labelSuffix.size()) return false;
  std::string_view name(label.data(), label.size() - labelSuffix.size());
  return label.ends_with(labelSuffix) &&
         std::all_of(name.begin(), name.end(), [](char c) { return isWordChar(c); });
}

HTTPTrapClient::HTTPTrapClient(std::stop_token ctx, std::uint64_t timeout, bool checkCert,
                               std::shared_ptr<const CertPool> rootca,
                               std::shared_ptr<http::Network> net)
    : ctx(std::move(ctx)),
      timeout(timeout),
      checkCert(checkCert),
      rootca(std::move(rootca)),
      network(std::move(net)),
      sessions(network->Sessions(this->rootca, checkCert)) {}

std::shared_ptr<HTTPTrapClient> NewHTTPTrapClient(std::stop_token ctx, std::uint64_t timeout,
                                                  bool checkCert,
                                                  std::shared_ptr<const CertPool> rootca,
                                                  std::shared_ptr<http::Network> net) {
  return std::make_shared<HTTPTrapClient>(std::move(ctx), timeout, checkCert, std::move(rootca),
                                          std::move(net));
}

namespace {

// trapRequest is the PUT of one document; its body is payload's, which must outlive it.
http::TransferRequest trapRequest(const std::string& trapURL, std::string_view payload,
                                  std::uint64_t timeout, bool checkCert,
                                  const std::shared_ptr<const CertPool>& rootca,
                                  const std::shared_ptr<http::TLSSessions>& sessions) {
  http::TransferRequest req;
  req.method = "PUT";
  req.url = trapURL;
  req.body = payload;
  // Limits beyond a few decades are as good as none and must not overflow the clock.
  req.timeout = std::chrono::seconds(std::min<std::uint64_t>(timeout, 1'000'000'000));
  req.checkCert = checkCert;
  req.roots = rootca;
  req.sessions = sessions;
  req.readBody = false;
  return req;
}

std::optional<Error> trapOutcome(
    const std::variant<http::TransferResponse, http::TransferError>& got) {
  if (const auto* fail = std::get_if<http::TransferError>(&got)) {
    if (fail->stage == http::TransferError::Build)
      return Errorf("error making put request for httptrap: {}", fail->err);
    return Errorf("error sending httptrap with SendHTTPTrapGeneral(): {}", fail->err);
  }
  const auto& resp = std::get<http::TransferResponse>(got);
  if (resp.code != 200)
    return Errorf("non 200 response from httptrap: {}", EscapeControl(resp.status));
  return std::nullopt;
}

std::optional<Error> heartbeatPayload(const std::string& trapLabel, const std::string& hostName,
                                      std::string& payload) {
  if (!ValidTrapLabel(trapLabel)) return Error("traplabel appears to be malformed");
  std::string name = trapLabel.substr(0, trapLabel.size() - 3) + hostName + "]";
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  payload = fmt::format("{{\"{}\":{}}}", JSONEscape(name), now);
  return std::nullopt;
}

Error heartbeatError(const Error& err) {
  return Errorf("error sending httptrap with SendHTTPTrap(): {}", err);
}

}  // namespace

void HTTPTrapClient::SendHTTPTrapGeneralAsync(const std::string& trapURL,
                                              const std::string& payload, SendDone done) {
  auto n = net();
  // Sent by the trap writer when it takes the request, by libcurl otherwise. The loop's
  // callbacks run only while the loop lives, so they hold it by address: a holder let go on the
  // loop's own thread could not stop it.
  n->Post([l = n, ctx = ctx, body = payload,
           req = trapRequest(trapURL, {}, timeout, checkCert, rootca, sessions),
           curl = curlOnly.load(std::memory_order_relaxed), done = std::move(done)]() mutable {
    req.body = body;
    auto judged = [done = std::move(done)](auto got) { done(trapOutcome(got)); };
    if (!curl && l->Puts().Start(req, judged, ctx)) return;
    l->Transfers().Start(req, std::move(judged), ctx);
  });
}

void HTTPTrapClient::SendHTTPTrapAsync(const std::string& trapURL, const std::string& trapLabel,
                                       const std::string& hostName, SendDone done) {
  std::string payload;
  if (auto err = heartbeatPayload(trapLabel, hostName, payload)) {
    net()->Post([err = *err, done = std::move(done)] { done(err); });
    return;
  }
  SendHTTPTrapGeneralAsync(trapURL, payload, [done = std::move(done)](std::optional<Error> err) {
    done(err ? std::optional<Error>(heartbeatError(*err)) : std::nullopt);
  });
}

}  // namespace corvane::httptrap
