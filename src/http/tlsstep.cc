/*
 * Lets OpenSSL run TLS over a non-blocking socket through a small BIO, and turns its failures into
 * text. The BIO callbacks mark a would-block as a retry, which SSL_get_error reports as a wait for
 * the socket. Error texts come from the thread's error queue, so callers empty it before each SSL
 * call.
 */
#include "http/tlsstep.h"

#include <openssl/x509.h>
#include <sys/socket.h>

#include <cstdint>

#include "base/os.h"

namespace corvane::http::tls {
namespace {

int bioWrite(BIO* b, const char* data, int len) {
  int sock = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(sock, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  // Without the retry flag, SSL_get_error would report a full send buffer as SSL_ERROR_SYSCALL, a
  // fatal failure.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int len) {
  int sock = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(sock, data, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

// OpenSSL flushes the BIO during the handshake and takes 0 for failure; nothing is buffered here,
// so a flush has always succeeded.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  // BIO_read and BIO_write refuse a BIO that is not marked initialised.
  BIO_set_init(b, 1);
  return 1;
}

}  // namespace

std::string opensslText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "";
  const char* reason = ERR_reason_error_string(e);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

const BIO_METHOD* socketMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket");
    if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

Error sslError(SSL* ssl, int ret, const char* what) {
  // Read before opensslText empties the queue, which SSL_get_error inspects; errno is saved before
  // later calls can change it.
  int e = SSL_get_error(ssl, ret);
  int errnoCopy = errno;
  long verify = SSL_get_verify_result(ssl);
  if ((SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) != 0 && verify != X509_V_OK)
    return Errorf("{}: certificate verify failed: {}", what, X509_verify_cert_error_string(verify));
  std::string text = opensslText();
  if (!text.empty()) return Errorf("{}: {}", what, text);
  if (e == SSL_ERROR_SYSCALL && errnoCopy != 0) return Errorf("{}: {}", what, ErrnoText(errnoCopy));
  if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL)
    return Errorf("{}: connection closed by peer", what);
  return Errorf("{}: ssl error {}", what, e);
}

int closeStep(SSL* ssl) {
  ERR_clear_error();
  int r = SSL_shutdown(ssl);
  // 0 means close_notify went out but the peer's has not come, which is not waited for.
  if (r >= 0) return 1;
  return SSL_get_error(ssl, r) == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

}  // namespace corvane::http::tls
