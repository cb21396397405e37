// BareSend is the floor both Carbon benchmarks compare with: OpenSSL alone connects to a
// loopback port, verifies, writes the line and closes; no session is kept or offered unless ctx
// does so itself.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

inline bool BareSend(SSL_CTX* ctx, int port, std::string_view line) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = static_cast<int>(line.size());
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, s);
  SSL_set_tlsext_host_name(ssl, "localhost");
  ok = ok && SSL_connect(ssl) == 1 && SSL_write(ssl, line.data(), len) == len;
  if (ok) SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(s);
  return ok;
}
