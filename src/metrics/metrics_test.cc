#include "metrics/metrics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace corvane::metrics {
namespace {

const TargetLabels east{"b1", "east", "ops", "httptrap"};
const TargetLabels west{"c1", "west", "ops", "carbon"};
const TargetLabels dev{"b2", "north", "dev", "httptrap"};

std::string series(const std::string& name, const TargetLabels& t) {
  return fmt::format(
      "{}{{broker_cn=\"{}\",broker_name=\"{}\",ingestion_type=\"{}\",monitor_account=\"{}\"}}",
      name, t.BrokerCN, t.BrokerName, t.IngestionType, t.MonitorAccount);
}

// value returns the sample of the line that starts with name and its labels, or -1.
double value(const std::string& text, const std::string& seriesName) {
  auto at = text.find("\n" + seriesName + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + seriesName.size() + 2));
}

// dial connects to 127.0.0.1:port; reads time out after ten seconds.
int dial(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// request sends a raw request head and returns the whole answer.
std::string request(std::uint16_t port, const std::string& head) {
  int fd = dial(port);
  (void)!::write(fd, head.data(), head.size());
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// get sends GET path to 127.0.0.1:port and returns the whole answer; the socket's own timeout
// bounds the wait.
std::string get(std::uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(Registry, RecordsPerTargetWithoutLookingLabelsUp) {
  auto reg = NewRegistry({"0.1.0", "abc123", "main"});
  auto a = reg->ForTarget(east);
  auto b = reg->ForTarget(west);
  auto again = reg->ForTarget(east);  // same labels: the same series
  for (int i = 0; i < 3; ++i) a->Created();
  a->Injected();
  again->Injected();
  a->InjectFailed();
  b->Created();
  b->Injected();
  for (int i = 0; i < 4; ++i) a->SearchAttempted();
  a->SearchFailed();
  a->HistoryVisibility(0.75);
  b->HistoryQueryFailed();

  auto text = reg->Text();
  struct {
    const char* name;
    const TargetLabels& target;
    double want;
  } cases[] = {
      {"corvane_canaries_created_total", east, 3},
      {"corvane_canaries_created_total", west, 1},
      {"corvane_canaries_injected_total", east, 2},
      {"corvane_canary_inject_failures_total", east, 1},
      {"corvane_canary_inject_failures_total", west, 0},
      {"corvane_search_attempts_total", east, 4},
      {"corvane_search_errors_total", east, 1},
      {"corvane_canaries_waiting", east, 2},
      {"corvane_canaries_waiting", west, 1},
      {"corvane_history_visibility_ratio", east, 0.75},
      {"corvane_history_query_failures_total", west, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(value(text, series(c.name, c.target)), c.want) << series(c.name, c.target);
  EXPECT_NE(
      text.find("\ncorvane_build_info{branch=\"main\",commit=\"abc123\",version=\"0.1.0\"} 1"),
      std::string::npos)
      << text;
  EXPECT_EQ(value(text, series("corvane_canaries_created_total", dev)), -1)
      << "a target never resolved has no series";
}

TEST(Registry, FoundFillsTheAccountHistogramAndClearsTheWait) {
  auto reg = NewRegistry({});
  auto a = reg->ForTarget(east);
  auto b = reg->ForTarget(west);
  auto d = reg->ForTarget(dev);
  a->Injected();
  a->Injected();
  a->OldestWaiting(42);
  a->Found(0.2, 1700000000);
  auto text = reg->Text();
  EXPECT_EQ(value(text, series("corvane_canaries_waiting", east)), 1);
  EXPECT_EQ(value(text, series("corvane_oldest_waiting_canary_age_seconds", east)), 42)
      << "one still waits";
  a->Found(3, 1700000010);
  b->Injected();
  b->Found(1800, 1700000020);
  d->Injected();
  d->Found(4000, 1700000030);

  text = reg->Text();
  EXPECT_EQ(value(text, series("corvane_canaries_waiting", east)), 0);
  EXPECT_EQ(value(text, series("corvane_oldest_waiting_canary_age_seconds", east)), 0);
  EXPECT_EQ(value(text, series("corvane_canaries_found_total", east)), 2);
  EXPECT_EQ(value(text, series("corvane_last_ingestion_latency_seconds", east)), 3);
  EXPECT_EQ(value(text, series("corvane_last_found_timestamp_seconds", east)), 1700000010);
  // Account ops: 0.2 s, 3 s and 1800 s; dev: 4000 s, beyond the last bound.
  struct {
    const char* account;
    const char* le;
    double want;
  } buckets[] = {{"ops", "0.25", 1}, {"ops", "2", 1},    {"ops", "5", 2},    {"ops", "1200", 2},
                 {"ops", "1800", 3}, {"ops", "+Inf", 3}, {"dev", "1800", 0}, {"dev", "+Inf", 1}};
  for (const auto& c : buckets) {
    auto name =
        fmt::format("corvane_ingestion_latency_seconds_bucket{{monitor_account=\"{}\",le=\"{}\"}}",
                    c.account, c.le);
    EXPECT_EQ(value(text, name), c.want) << name;
  }
  EXPECT_EQ(value(text, "corvane_ingestion_latency_seconds_count{monitor_account=\"ops\"}"), 3);
  EXPECT_DOUBLE_EQ(value(text, "corvane_ingestion_latency_seconds_sum{monitor_account=\"ops\"}"),
                   1803.2);
}

TEST(Registry, ReportsByKindAndOutcome) {
  auto reg = NewRegistry({});
  auto a = reg->ForTarget(east);
  auto b = reg->ForTarget(dev);
  a->ReportSent(ReportKind::Heartbeat, true);
  b->ReportSent(ReportKind::Heartbeat, true);
  a->ReportSent(ReportKind::Latency, false);
  a->ReportSent(ReportKind::Swimlane, true);
  b->ReportSent(ReportKind::History, false);
  auto text = reg->Text();
  struct {
    const char* kind;
    const char* outcome;
    double want;
  } cases[] = {{"heartbeat", "success", 2}, {"heartbeat", "failure", 0}, {"latency", "failure", 1},
               {"latency", "success", 0},   {"swimlane", "success", 1},  {"history", "failure", 1}};
  for (const auto& c : cases) {
    auto name =
        fmt::format("corvane_report_sends_total{{kind=\"{}\",outcome=\"{}\"}}", c.kind, c.outcome);
    EXPECT_EQ(value(text, name), c.want) << name;
  }
}

TEST(Registry, ProcessMetricsDescribeThisProcess) {
  auto reg = NewRegistry({});
  auto text = reg->Text();
  double now = static_cast<double>(std::time(nullptr));
  EXPECT_GT(value(text, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(value(text, "process_virtual_memory_bytes"),
            value(text, "process_resident_memory_bytes"));
  EXPECT_GE(value(text, "process_open_fds"), 3);
  EXPECT_GE(value(text, "process_max_fds"), value(text, "process_open_fds"));
  EXPECT_GE(value(text, "process_threads"), 1);
  EXPECT_GE(value(text, "process_cpu_seconds_total"), 0);
  double start = value(text, "process_start_time_seconds");
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600) << "this test process started within the hour";
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter"), std::string::npos);
}

TEST(Endpoint, ServesMetricsAndRefusesATakenPort) {
  auto reg = NewRegistry({"1", "c", "b"});
  reg->ForTarget(east)->Created();
  auto ep = Listen("127.0.0.1", 0, reg);
  ASSERT_TRUE(ep) << ep.error();
  auto port = (*ep)->Port();
  ASSERT_NE(port, 0);
  auto answer = get(port, "/metrics");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find(series("corvane_canaries_created_total", east) + " 1\n"),
            std::string::npos);
  EXPECT_NE(answer.find("\nprocess_open_fds "), std::string::npos);

  auto taken = Listen("127.0.0.1", port, NewRegistry({}));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(),
            fmt::format("cannot listen on 127.0.0.1:{}: Address already in use", port));

  // Stopped with its owner: the port is free again.
  ep->reset();
  auto again = Listen("127.0.0.1", port, reg);
  EXPECT_TRUE(again) << again.error();
}

TEST(Registry, EscapesLabelValuesOnce) {
  struct {
    std::string in, want;
  } cases[] = {{"plain-1.example", "plain-1.example"},
               {"a\"b", "a\\\"b"},
               {"back\\slash", "back\\\\slash"},
               {"two\nlines", "two\\nlines"},
               {"\\\"\n", "\\\\\\\"\\n"},
               {"tab\tand ünï", "tab\tand ünï"}};
  for (const auto& c : cases) EXPECT_EQ(EscapeLabelValue(c.in), c.want) << c.in;

  // A hostile name cannot end its label or its line early.
  auto reg = NewRegistry({"1\n", "\"", "\\"});
  reg->ForTarget({"b\"1", "x\ny", "a\\", "httptrap"})->Created();
  auto text = reg->Text();
  EXPECT_EQ(value(text,
                  "corvane_canaries_created_total{broker_cn=\"b\\\"1\",broker_name=\"x\\ny\","
                  "ingestion_type=\"httptrap\",monitor_account=\"a\\\\\"}"),
            1)
      << text;
  EXPECT_NE(text.find("corvane_build_info{branch=\"\\\\\",commit=\"\\\"\",version=\"1\\n\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("corvane_ingestion_latency_seconds_count{monitor_account=\"a\\\\\"} 0\n"),
            std::string::npos);
  // Every line is a comment or a sample: name{labels} value.
  std::regex sample(R"(^[a-z_]+(\{([a-z_]+="([^"\\]|\\.)*",?)*\})? \S+$)");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# ")) continue;
    EXPECT_TRUE(std::regex_match(line, sample)) << line;
  }
}

TEST(Endpoint, AnswersOnlyGetMetrics) {
  auto reg = NewRegistry({});
  reg->ForTarget(east)->Created();
  auto ep = Listen("127.0.0.1", 0, reg);
  ASSERT_TRUE(ep) << ep.error();
  struct {
    std::string head;
    std::string status;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"hello\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    auto answer = request((*ep)->Port(), c.head);
    EXPECT_TRUE(answer.starts_with(c.status))
        << c.head.substr(0, 40) << " -> " << answer.substr(0, 200);
    if (c.status.find("200") != std::string::npos) {
      EXPECT_NE(answer.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
                std::string::npos);
      EXPECT_NE(answer.find(series("corvane_canaries_created_total", east) + " 1\n"),
                std::string::npos);
      EXPECT_TRUE(answer.ends_with("\n") && answer.find("\nprocess_threads ") != std::string::npos)
          << "the whole text";
    }
  }
}

// big is a registry whose text is several megabytes, more than the sockets buffer.
std::shared_ptr<Registry> big() {
  auto reg = NewRegistry({});
  for (int i = 0; i < 5000; ++i)
    reg->ForTarget({fmt::format("broker-{}", i), "n", fmt::format("acct-{}", i % 50), "carbon"})
        ->Created();
  return reg;
}

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(Endpoint, ClientsThatStallOrLeaveDoNotHoldIt) {
  auto reg = big();
  auto whole = reg->Text().size();
  ASSERT_GT(whole, 4u << 20);
  auto ep = Listen("127.0.0.1", 0, reg, {milliseconds(300), milliseconds(300)});
  ASSERT_TRUE(ep) << ep.error();
  auto port = (*ep)->Port();

  int silent = dial(port);   // sends nothing
  int stalled = dial(port);  // asks and never reads
  std::string head = "GET /metrics HTTP/1.1\r\n\r\n";
  (void)!::write(stalled, head.data(), head.size());
  int gone = dial(port);  // asks, reads a little, and resets the connection
  (void)!::write(gone, head.data(), head.size());

  auto start = steady_clock::now();
  auto answer = get(port, "/metrics");
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_GT(answer.size(), whole) << "the whole text after the others";

  char buf[4096];
  EXPECT_EQ(::read(silent, buf, sizeof buf), 0) << "closed after the head timeout";
  EXPECT_GT(::read(gone, buf, sizeof buf), 0);
  linger reset{1, 0};
  ::setsockopt(gone, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  for (int fd : {silent, stalled, gone}) ::close(fd);

  answer = get(port, "/metrics");
  EXPECT_GT(answer.size(), whole) << "still serving";
}

TEST(Endpoint, StopsWithClientsConnected) {
  struct {
    const char* name;
    std::string send;  // what the client sends before it waits without reading
  } cases[] = {{"silent", ""}, {"stalled", "GET /metrics HTTP/1.1\r\n\r\n"}};
  for (const auto& c : cases) {
    auto ep = Listen("127.0.0.1", 0, big(), {std::chrono::seconds(60), std::chrono::seconds(60)});
    ASSERT_TRUE(ep) << ep.error();
    int fd = dial((*ep)->Port());
    (void)!::write(fd, c.send.data(), c.send.size());
    if (!c.send.empty()) {
      char buf[1024];
      EXPECT_GT(::read(fd, buf, sizeof buf), 0) << c.name << ": the answer has started";
    } else {
      std::this_thread::sleep_for(milliseconds(100));  // let the listener take the connection
    }
    auto start = steady_clock::now();
    ep->reset();
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
    ::close(fd);
  }
}

}  // namespace
}  // namespace corvane::metrics
