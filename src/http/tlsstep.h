// tlsstep holds the OpenSSL pieces that the Carbon client and the trap writer share for
// non-blocking TLS over their own sockets: the socket BIO, one try of an SSL call, and how a
// failed call is worded. Each call stands alone; safe from any thread.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/error.h"

namespace corvane::http::tls {

// opensslText is the reason of the oldest error queued on this thread, or "", and empties the
// queue.
std::string opensslText();

// socketMethod is a BIO over a non-blocking socket (its descriptor as the BIO's data) that sends
// with MSG_NOSIGNAL: a peer that resets the connection costs the send an error, not the process
// a SIGPIPE. Null when OpenSSL could not make it.
const BIO_METHOD* socketMethod();

// sslError explains why an SSL call failed, the verifier's verdict first.
Error sslError(SSL* ssl, int ret, const char* what);

// sslStep is one try of an SSL call: its result when it succeeded, or the socket events OpenSSL
// waits for, or why it failed.
struct sslStep {
  int r = 0;
  short events = 0;
  std::optional<Error> err;
};

template <typename Op>
sslStep tryStep(SSL* ssl, const char* what, Op op) {
  ERR_clear_error();
  errno = 0;
  int r = op();
  if (r > 0) return {r, 0, std::nullopt};
  int e = SSL_get_error(ssl, r);
  if (e == SSL_ERROR_WANT_READ) return {0, POLLIN, std::nullopt};
  if (e == SSL_ERROR_WANT_WRITE) return {0, POLLOUT, std::nullopt};
  return {0, 0, sslError(ssl, r, what)};
}

// closeStep sends close_notify: 1 when it went, 0 while the socket cannot take it, -1 when it
// cannot be sent.
int closeStep(SSL* ssl);

}  // namespace corvane::http::tls
