// One Carbon send against a bare OpenSSL client doing the same work: connect, handshake
// verified against one shared store, write one line, close. Both talk to the same loopback
// peer in the same run; CPU time is the sending thread's own, so the peer's work is not counted.
// The *Tickets pair talks to a peer that hands out TLS 1.3 sessions after the handshake: the
// Carbon client resumes with them (counter "resumed", the share of its handshakes that did),
// taking them while the connection lingers on the network loop after the send.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stop_token>
#include <string>

#include "baresend.h"
#include "carbonwrap/carbonwrap.h"
#include "testkit/await.h"
#include "testkit/network.h"
#include "testkit/tlsserver.h"

namespace {

using namespace corvane;

testkit::TLSServer* server;
testkit::TLSServer* ticketServer;
const char* line = "corvane.bench;signal=epoch 1700000000 1700000001\n";

void carbonSend(benchmark::State& state, testkit::TLSServer* srv) {
  std::stop_source run;
  auto client = carbonwrap::NewCarbonClient(run.get_token(), 5, "localhost:1", srv->Address(), true,
                                            srv->Roots(), corvane::testkit::Net());
  carbonwrap::CarbonRequest req{
      "corvane.bench", std::uint64_t{1700000000}, true, {{"signal", "epoch"}}};
  size_t before = srv->Conns().size();
  for (auto _ : state) {
    auto err = testkit::Await<std::optional<Error>>(
        [&](auto done) { client->SendMetricAsync(req, done); });
    if (err) {
      state.SkipWithError(err->Text().c_str());
      break;
    }
  }
  auto sends = static_cast<size_t>(state.iterations());
  srv->WaitConns(before + sends);
  auto conns = srv->Conns();
  size_t resumed = 0;
  for (size_t i = before; i < conns.size(); ++i) resumed += conns[i].resumed ? 1 : 0;
  if (sends > 0) {
    state.counters["resumed"] = static_cast<double>(resumed) / static_cast<double>(sends);
  }
}

void BM_CarbonSend(benchmark::State& state) { carbonSend(state, server); }
void BM_CarbonSendTickets(benchmark::State& state) { carbonSend(state, ticketServer); }

void bareSend(benchmark::State& state, testkit::TLSServer* srv) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  SSL_CTX_set1_cert_store(ctx.get(), srv->Roots()->Store());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(ctx.get()), "localhost", 0);
  for (auto _ : state) {
    bool ok = BareSend(ctx.get(), srv->Port(), line);
    if (!ok) {
      state.SkipWithError("bare send failed");
      break;
    }
  }
}

void BM_BareOpenSSL(benchmark::State& state) { bareSend(state, server); }
void BM_BareOpenSSLTickets(benchmark::State& state) { bareSend(state, ticketServer); }

BENCHMARK(BM_CarbonSend)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareOpenSSL)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CarbonSendTickets)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareOpenSSLTickets)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  testkit::TLSServer srv;
  testkit::TLSServer withTickets({.tickets = true});
  server = &srv;
  ticketServer = &withTickets;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
