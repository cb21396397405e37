// In-process fakes behind the provider interfaces, for the canary engine's tests: the clients',
// the metrics' and (from logwrap/testing) the log's. Each records its calls under a lock and can
// be told to fail; waits take a deadline. They sit beside the engine, above the clients they
// fake, so that testkit stays below everything.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "carbonwrap/carbonwrap.h"
#include "httptrap/httptrap.h"
#include "logwrap/testing/fakelog.h"  // IWYU pragma: export
#include "metrics/recorder.h"
#include "telvantaapi/telvantaapi.h"
#include "testkit/recorder.h"

namespace corvane::testkit {

struct TrapCall {
  std::string url, payload;  // SendHTTPTrapGeneralAsync
  std::string label, host;   // SendHTTPTrapAsync (url also set)
  std::chrono::steady_clock::time_point at;
};

// answersAside runs a fake's answers on threads of their own once aside is set, as a real client
// answers from its loop, so that a test can hold answers back and see several in flight;
// otherwise they answer within the call. Its fake joins them first when it goes.
class answersAside {
 public:
  std::atomic<bool> aside{false};

 protected:
  template <typename Fn>
  void answer(Fn fn) {
    if (!aside) return fn();
    std::scoped_lock lock(mu);
    threads.emplace_back(std::move(fn));
  }
  void joinAside() {
    std::vector<std::jthread> done;
    {
      std::scoped_lock lock(mu);
      done.swap(threads);
    }
  }

 private:
  std::mutex mu;  // guards threads
  std::vector<std::jthread> threads;
};

// FakeTrap is both trap interfaces. fail (if set) decides each call's error.
class FakeTrap : public httptrap::SendHTTPTrapGeneralProvider,
                 public httptrap::SendHTTPTrapProvider,
                 public recorder<TrapCall>,
                 public answersAside {
 public:
  ~FakeTrap() override { joinAside(); }
  void SendHTTPTrapGeneralAsync(const std::string& url, const std::string& payload,
                                httptrap::SendDone done) override {
    answer([=, this] { done(take({url, payload, "", "", std::chrono::steady_clock::now()})); });
  }
  void SendHTTPTrapAsync(const std::string& url, const std::string& label, const std::string& host,
                         httptrap::SendDone done) override {
    answer([=, this] { done(take({url, "", label, host, std::chrono::steady_clock::now()})); });
  }
  std::function<std::optional<Error>()> fail;  // set before use

 private:
  std::optional<Error> take(TrapCall call) {
    add(std::move(call));
    return fail ? fail() : std::nullopt;
  }
};

class FakeCarbon : public carbonwrap::CarbonSendProvider,
                   public recorder<carbonwrap::CarbonRequest>,
                   public answersAside {
 public:
  ~FakeCarbon() override { joinAside(); }
  void SendMetricAsync(const carbonwrap::CarbonRequest& req, SendDone done) override {
    answer([=, this] {
      add(req);
      done(fail ? fail() : std::nullopt);
    });
  }
  std::function<std::optional<Error>()> fail;  // set before use
};

// FakeAPI answers from the functions a test sets; calls are recorded.
class FakeAPI : public telvantaapi::TelvantaAPIProvider, public answersAside {
 public:
  ~FakeAPI() override { joinAside(); }
  void GetTRIXAsync(const telvantaapi::TRIXRequest& r, const std::string& traceid,
                    TRIXDone done) override {
    answer([=, this] {
      trixCalls.add({r, traceid});
      done(trix ? trix(r) : telvantaapi::TRIXAnswer{});
    });
  }
  void GetFindTagsAsync(const telvantaapi::FindTagsRequest& req, const std::string& traceid,
                        FindTagsDone done) override {
    answer([=, this] {
      findCalls.add({req, traceid});
      done(find ? find(req) : std::vector<telvantaapi::FindTagsResult>{});
    });
  }
  std::function<Result<telvantaapi::TRIXAnswer>(const telvantaapi::TRIXRequest&)> trix;
  std::function<Result<std::vector<telvantaapi::FindTagsResult>>(
      const telvantaapi::FindTagsRequest&)>
      find;
  recorder<std::pair<telvantaapi::TRIXRequest, std::string>> trixCalls;
  recorder<std::pair<telvantaapi::FindTagsRequest, std::string>> findCalls;
};

// FakeTargetMetrics records each event as one short text: "created", "injected",
// "inject failed", "attempt", "search failed", "found <latency>", "oldest <age>",
// "visibility <v>", "history failed", "report <kind> ok|failed" (kind 0 latency, 1 heartbeat,
// 2 swimlane, 3 history). Numbers are printed with two decimals.
class FakeTargetMetrics : public metrics::TargetMetricsProvider, public recorder<std::string> {
 public:
  explicit FakeTargetMetrics(metrics::TargetLabels labels = {}) : labels(std::move(labels)) {}
  void Created() override { add("created"); }
  void Injected() override { add("injected"); }
  void InjectFailed() override { add("inject failed"); }
  void SearchAttempted() override { add("attempt"); }
  void SearchFailed() override { add("search failed"); }
  void Found(double latency, double when) override {
    add(fmt::format("found {:.2f}", latency));
    foundAt = when;
  }
  void FoundThroughLater() override { add("later sample find"); }
  void OldestWaiting(double age) override { add(fmt::format("oldest {:.2f}", age)); }
  void HistoryVisibility(double v) override { add(fmt::format("visibility {:.2f}", v)); }
  void HistoryQueryFailed() override { add("history failed"); }
  void ReportSent(metrics::ReportKind kind, bool ok) override {
    add(fmt::format("report {} {}", static_cast<int>(kind), ok ? "ok" : "failed"));
  }
  // Count returns how many recorded texts start with prefix.
  std::size_t Count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& e : All()) n += e.rfind(prefix, 0) == 0;
    return n;
  }
  using recorder<std::string>::Count;
  const metrics::TargetLabels labels;
  std::atomic<double> foundAt{0};
};

// FakeWatcher records the watcher's own backlog as texts: "cycle late 0.250", "slot wait
// 0.007", "loop 1 lag 0.000", "pool 1 size 4", "pool 1 taken 2" (the pool as its number).
class FakeWatcher : public metrics::WatcherMetricsProvider, public recorder<std::string> {
 public:
  void CycleLate(double s) override { add(fmt::format("cycle late {:.3f}", s)); }
  void SlotWait(double s) override { add(fmt::format("slot wait {:.3f}", s)); }
  void LoopLag(std::size_t loop, double s) override {
    add(fmt::format("loop {} lag {:.3f}", loop, s));
  }
  void PoolSize(metrics::Pool p, std::uint64_t n) override {
    add(fmt::format("pool {} size {}", static_cast<int>(p), n));
  }
  void PoolInProgress(metrics::Pool p, std::uint64_t n) override {
    add(fmt::format("pool {} taken {}", static_cast<int>(p), n));
  }
  // With returns the recorded texts that start with prefix, in order.
  std::vector<std::string> With(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : All())
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }
};

// FakeMetrics hands out one FakeTargetMetrics per label set, in the order asked.
class FakeMetrics : public metrics::MetricsProvider {
 public:
  std::shared_ptr<metrics::TargetMetricsProvider> ForTarget(
      const metrics::TargetLabels& t) override {
    std::scoped_lock lock(mu);
    for (auto& r : made) {
      const auto& l = r->labels;
      if (l.BrokerCN == t.BrokerCN && l.BrokerName == t.BrokerName &&
          l.MonitorAccount == t.MonitorAccount && l.IngestionType == t.IngestionType)
        return r;
    }
    made.push_back(std::make_shared<FakeTargetMetrics>(t));
    return made.back();
  }
  std::vector<std::shared_ptr<FakeTargetMetrics>> Made() const {
    std::scoped_lock lock(mu);
    return made;
  }

 private:
  mutable std::mutex mu;  // guards made
  std::vector<std::shared_ptr<FakeTargetMetrics>> made;
};

}  // namespace corvane::testkit
