/*
 * Turns an ingestion kind into the functions that build, check, share and use its client. KindOf
 * picks a row of a constant table; the row's function pointers lead to the trap or carbon
 * functions, which keep their client in the target's own field for that kind. A write then fetches
 * the client through the canary and passes it the completion callback. The trap gets one JSON
 * document per value, carbon a structured request.
 */
#include "canary/kinds.h"

#include <fmt/format.h>

#include <array>

#include "base/jsontext.h"
#include "canary/internal.h"
#include "carbonwrap/carbonwrap.h"
#include "httptrap/httptrap.h"

namespace corvane::canary {

namespace {

using configfile::IngestionDetail;
using configfile::IngestionKind;

void newTrap(std::stop_token ctx, const std::shared_ptr<http::Network>& net,
             const IngestionDetail& d, targetInfo& t) {
  t.trap = httptrap::NewHTTPTrapClient(std::move(ctx), d.IngestionTimeout, d.IngestionCheckCert,
                                       d.CACertsPool, net);
}

bool hasTrap(const targetInfo& t) { return t.trap != nullptr; }
void shareTrap(const targetInfo& from, targetInfo& to) { to.trap = from.trap; }

// The member name is escaped so the document stays valid JSON whatever the configured texts
// hold; ordinary names come out unchanged.
std::string trapDocument(const canary& c) {
  // Doubled braces print as single ones, and the value goes in unquoted: a signalValue of 5 gives
  // {"<escaped name>":5}.
  return fmt::format("{{\"{}\":{}}}", JSONEscape(StreamTagName(c.streamTagName(), c, c.signal)),
                     c.signalValue);
}

void writeTrapAsync(const canary& c, std::function<void(std::optional<Error>)> done) {
  if (!c.trap()) return done(std::nullopt);
  c.trap()->SendHTTPTrapGeneralAsync(c.ingestionURL(), trapDocument(c), std::move(done));
}

void newCarbon(std::stop_token ctx, const std::shared_ptr<http::Network>& net,
               const IngestionDetail& d, targetInfo& t) {
  // The address is fixed here and SendMetricAsync takes none, so a target given this client by
  // shareCarbon writes to the address it was built for.
  t.carbon =
      carbonwrap::NewCarbonClient(std::move(ctx), d.IngestionTimeout, d.IngestionURL,
                                  d.SubmissionAddress, d.IngestionCheckCert, d.CACertsPool, net);
}

bool hasCarbon(const targetInfo& t) { return t.carbon != nullptr; }
void shareCarbon(const targetInfo& from, targetInfo& to) { to.carbon = from.carbon; }

carbonwrap::CarbonRequest carbonRequest(const canary& c) {
  carbonwrap::CarbonRequest req;
  req.Name = c.streamTagName();
  req.Value = c.signalValue;
  req.IncludeEpoch = true;
  // The same four tags that the trap document packs into its member name travel here as separate
  // pairs.
  req.TagList = {{"broker-cn", c.brokerCN()},
                 {"broker-name", c.brokerName()},
                 {"monitor-account", c.monitorAccount()},
                 {"signal", std::string(c.signal)}};
  return req;
}

void writeCarbonAsync(const canary& c, std::function<void(std::optional<Error>)> done) {
  if (!c.carbon()) return done(std::nullopt);
  c.carbon()->SendMetricAsync(carbonRequest(c), std::move(done));
}

constexpr std::array<ingestionKind, 2> kinds = {{
    {IngestionKind::HTTPTrap, "trap", false, newTrap, hasTrap, shareTrap, writeTrapAsync},
    {IngestionKind::Carbon, "carbon", true, newCarbon, hasCarbon, shareCarbon, writeCarbonAsync},
}};

constexpr bool oneRowPerWord() {
  if (kinds.size() != configfile::IngestionKindWords.size()) return false;
  // KindOf indexes by the enum's value, so order matters: with the two rows swapped, row 0 would
  // hold Carbon, whose value is 1, and the build would stop.
  for (std::size_t i = 0; i < kinds.size(); ++i)
    if (static_cast<std::size_t>(kinds[i].kind) != i) return false;
  return true;
}
static_assert(oneRowPerWord(), "one row per ingestion kind, in the order of IngestionKindWords");

}  // namespace

const ingestionKind& KindOf(configfile::IngestionKind kind) {
  // at() throws std::out_of_range for a value past the last row, such as 2, instead of reading
  // beyond the table.
  return kinds.at(static_cast<std::size_t>(kind));
}

}  // namespace corvane::canary
