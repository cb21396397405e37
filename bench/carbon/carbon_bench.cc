// One Carbon send against a bare OpenSSL client doing the same work: connect, handshake
// verified against one shared store, write one line, close. Both talk to the same loopback
// peer in the same run; CPU time is the sending thread's own, so the peer's work is not counted.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stop_token>

#include "carbonwrap/carbonwrap.h"
#include "testkit/tlsserver.h"

namespace {

using namespace corvane;

testkit::TLSServer* server;
const char* line = "corvane.bench;signal=epoch 1700000000 1700000001\n";

void BM_CarbonSend(benchmark::State& state) {
  std::stop_source run;
  auto client = carbonwrap::NewCarbonClient(run.get_token(), 5, "localhost:1", server->Address(),
                                            true, server->Roots());
  carbonwrap::CarbonRequest req{
      "corvane.bench", std::uint64_t{1700000000}, true, {{"signal", "epoch"}}};
  for (auto _ : state) {
    if (auto err = client->SendMetric(req)) {
      state.SkipWithError(err->Text().c_str());
      break;
    }
  }
}

void BM_BareOpenSSL(benchmark::State& state) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  SSL_CTX_set1_cert_store(ctx.get(), server->Roots()->Store());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(ctx.get()), "localhost", 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = static_cast<int>(std::char_traits<char>::length(line));
  for (auto _ : state) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, s);
    SSL_set_tlsext_host_name(ssl, "localhost");
    ok = ok && SSL_connect(ssl) == 1 && SSL_write(ssl, line, len) == len;
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(s);
    if (!ok) {
      state.SkipWithError("bare send failed");
      break;
    }
  }
}

BENCHMARK(BM_CarbonSend)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareOpenSSL)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  testkit::TLSServer srv;
  server = &srv;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
