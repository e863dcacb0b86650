// Kept apart: <linux/tcp.h> clashes with <netinet/tcp.h>, which Asio includes.
#include <linux/tcp.h>
#include <sys/socket.h>

namespace orv::testing {

// Data-carrying segments the connection has received so far; -1 on error.
int DataSegmentsIn(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, 6 /* IPPROTO_TCP */, TCP_INFO, &info, &len) != 0) return -1;
  return static_cast<int>(info.tcpi_data_segs_in);
}

}  // namespace orv::testing
