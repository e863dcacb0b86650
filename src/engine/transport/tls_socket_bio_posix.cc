/*
 * Builds a socket BIO whose writes pass MSG_NOSIGNAL, while its other operations are borrowed from
 * OpenSSL's own socket method.
 */
#include <openssl/bio.h>
#include <sys/socket.h>

#include "engine/transport/tls_socket_bio.h"

namespace orv::engine {
namespace {

int sendNoSignal(BIO* b, const char* data, int len) {
  int fd = -1;
  BIO_get_fd(b, &fd);
  int n = static_cast<int>(::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL));
  BIO_clear_retry_flags(b);
  // The retry flag makes SSL_get_error report SSL_ERROR_WANT_WRITE for a full socket instead of a
  // failure. The check reads errno, so nothing that changes it may come between the send and here.
  if (n <= 0 && BIO_sock_should_retry(n)) BIO_set_retry_write(b);
  return n;
}

// OpenSSL's socket method with the write replaced. Made once, never freed.
BIO_METHOD* method() {
  // Initialised once even with concurrent callers. A null result is kept too, and each later
  // NewTlsSocketBio then returns null.
  static BIO_METHOD* const m = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* own = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    if (!own) return own;
    BIO_meth_set_write(own, sendNoSignal);
    BIO_meth_set_read(own, BIO_meth_get_read(socket));
    BIO_meth_set_puts(own, BIO_meth_get_puts(socket));
    BIO_meth_set_ctrl(own, BIO_meth_get_ctrl(socket));
    BIO_meth_set_create(own, BIO_meth_get_create(socket));
    BIO_meth_set_destroy(own, BIO_meth_get_destroy(socket));
    return own;
  }();
  return m;
}

}  // namespace

BIO* NewTlsSocketBio(int fd) {
  BIO_METHOD* m = method();
  if (!m) return nullptr;
  BIO* b = BIO_new(m);
  if (b) BIO_set_fd(b, fd, BIO_NOCLOSE);
  return b;
}

}  // namespace orv::engine
