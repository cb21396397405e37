#include <chrono>
#include <cstddef>

#include "base/duration.h"
#include "base/logtext.h"
#include "canary/internal.h"

namespace corvane::canary {

namespace {

// Three days and one day before injection bound the history window; 2880 is the number of
// minutes in the two days between them, whatever period the query asks for.
constexpr std::uint64_t historyStartOffset = 259200;
constexpr std::uint64_t historyEndOffset = 86400;
constexpr double historyPeriods = 2880;

}  // namespace

telvantaapi::FindTagsRequest canary::findRequest() const {
  telvantaapi::FindTagsRequest req;
  req.Query = findTagsSearch();
  req.ActivityStartSecs = 0;
  req.ActivityEndSecs = 0;
  req.Activity = false;
  req.Latest = 2;
  req.CountOnly = false;
  req.Explain = false;
  req.MetricName = streamTagName();
  req.BrokerCN = brokerCN();
  return req;
}

double canary::searchAnswer(LogProvider& log,
                            const Result<std::vector<telvantaapi::FindTagsResult>>& results) {
  const auto& recorder = target->recorder;
  ownShown = false;
  if (!results) {
    log.Printf(Level::Warning, "{} error proxing find tags through quorix: {} - canary: {}",
               traceid, results.error(), String());
    if (recorder) recorder->SearchFailed();
    return 0;
  }
  // An answer that names another series is another request's (one that came late on a kept
  // connection): its values say nothing of this canary.
  for (const auto& r : *results) {
    auto other = telvantaapi::ForeignResult(r, streamTagName(), brokerCN());
    if (other.empty()) continue;
    log.Printf(Level::Warning, "{} Search answered for another series: {} - Canary: {}", traceid,
               EscapeControl(other), String());
    if (recorder) recorder->SearchFailed();
    return 0;
  }
  if (results->size() != 1) {
    log.Printf(Level::Warning, "{} Unexpected number of results: {} - Canary: {}", traceid,
               results->size(), String());
    // No match is a target whose metric does not exist yet (its first canaries), not a search
    // that failed; several are an answer nobody can use.
    if (recorder && !results->empty()) recorder->SearchFailed();
    return 0;
  }

  const auto& latest = (*results)[0].Latest;
  if (latest.BadRow) {
    log.Printf(Level::Warning, "{} {} - Canary: {}", traceid, *latest.BadRow, String());
    if (recorder) recorder->SearchFailed();
    return 0;
  }
  double max = 0;
  for (const auto& v : latest.Numeric) {
    if (v.Value > max) max = v.Value;
    if (v.Value == static_cast<double>(signalValue)) ownShown = true;
  }
  return max;
}

void canary::searchBegin() const {
  if (target->recorder) target->recorder->SearchAttempted();
}

void searchOn(const std::shared_ptr<loop::TaskLoop>& l, LogProvider& log, canary c,
              std::function<void(canary)> done) {
  c.searchBegin();
  afterJitter(*l, c, [l, &log, c, done = std::move(done)]() mutable {
    auto req = c.findRequest();
    auto api = c.api();
    auto traceid = c.traceid.String();
    api->GetFindTagsAsync(req, traceid,
                          [l, &log, c, done = std::move(done)](
                              Result<std::vector<telvantaapi::FindTagsResult>> got) mutable {
                            // Run on l, which holds the function: it refers to l by address.
                            l->Post([tl = l.get(), &log, c = std::move(c), got = std::move(got),
                                     done = std::move(done)]() mutable {
                              c.searchEnd(log, tl->GetClock(), c.searchAnswer(log, got));
                              done(std::move(c));
                            });
                          });
  });
}

void canary::searchEnd(LogProvider& log, Clock& clock, double max) {
  const auto& recorder = target->recorder;
  auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(clock.Now() - ingestTime.mono);
  latency = static_cast<double>(elapsed.count()) / 1000000;

  auto ago = FormatDuration(clock.Now() - ingestTime.mono);
  if (max >= static_cast<double>(signalValue)) {
    canaryState = stateSearched;
    log.Printf(Level::Info, "{} Found canary ingested {} ago: {}", traceid, ago, String());
    if (recorder) {
      std::chrono::duration<double> now = clock.WallNow().time_since_epoch();
      recorder->Found(latency, now.count());
      // The search asks for the two latest values: without its own among them, the canary's
      // sample was lost, or two newer ones came before the search looked.
      if (!ownShown) recorder->FoundThroughLater();
    }
  } else {
    log.Printf(Level::Info, "{} Failed to find canary ingested {} ago: {}", traceid, ago, String());
  }
}

// With signalValue 1700000000 the window runs from 1699740800 to 1699913600, which is 172800
// seconds or 2880 minutes.
telvantaapi::TRIXRequest canary::historyRequest(const Config& conf) const {
  telvantaapi::TRIXRequest r;
  r.Query = canaryVisibilitySearch();
  r.Start = signalValue - historyStartOffset;
  r.End = signalValue - historyEndOffset;
  r.Period = conf.Timers.SearchAPIPeriod;
  r.Format = "DF4";
  return r;
}

void historyOn(const std::shared_ptr<loop::TaskLoop>& l, const Config& conf, LogProvider& log,
               canary c, std::function<void(canary, bool)> done) {
  // The query depends on the canary's value alone, which the jitter does not change.
  auto req = c.historyRequest(conf);
  afterJitter(*l, c, [l, &log, c, req = std::move(req), done = std::move(done)]() mutable {
    auto api = c.api();
    auto traceid = c.traceid.String();
    api->GetTRIXAsync(
        req, traceid,
        [l, &log, c, done = std::move(done)](Result<telvantaapi::TRIXAnswer> got) mutable {
          l->Post([&log, c = std::move(c), got = std::move(got), done = std::move(done)]() mutable {
            bool ok = c.historyAnswer(log, got);
            done(std::move(c), ok);
          });
        });
  });
}

// On failure historyVisibility keeps its former value, so only a true return makes it current.
bool canary::historyAnswer(LogProvider& log, const Result<telvantaapi::TRIXAnswer>& answer) {
  const auto& recorder = target->recorder;
  if (!answer) {
    log.Printf(Level::Warning,
               "{} error running trix search for canary history visibility: {} - canary: {}",
               traceid, answer.error(), String());
    if (recorder) recorder->HistoryQueryFailed();
    return false;
  }
  const auto& data = answer->first.Data;
  if (data.size() != 1) {
    log.Printf(Level::Warning, "{} unexpected size of trix search result for: {}", traceid,
               String());
    if (recorder) recorder->HistoryQueryFailed();
    return false;
  }

  double sum = 0;
  // Periods without a value lower the figure: 1440 ones give 0.5, and an empty row is a valid 0.
  for (double v : data[0]) sum += v;
  historyVisibility = sum / historyPeriods;
  if (recorder) recorder->HistoryVisibility(historyVisibility);
  log.Printf(Level::Info, "{} Computed canaryHistoryVisibility for: {}", traceid, String());
  return true;
}

}  // namespace corvane::canary
