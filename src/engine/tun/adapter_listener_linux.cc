#include "engine/tun/adapter_listener.h"

#include <linux/filter.h>
#include <net/if.h>
#include <sys/socket.h>

namespace orv::engine {

std::error_code BindToAdapter(asio::ip::tcp::acceptor& acceptor, const std::string& adapter) {
  int fd = acceptor.native_handle();
  // Only what arrives on the adapter matches the listener (the service has
  // CAP_NET_RAW, which this needs).
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, adapter.data(), static_cast<socklen_t>(adapter.size())) != 0) {
    return {errno, std::system_category()};
  }
  // That alone does not keep local processes out: the kernel takes a
  // connection to an address of the adapter's as arriving on the adapter,
  // though it crossed loopback. The device a packet really came in by does
  // tell, so every packet not read in from the adapter is dropped before
  // the listener sees it (no handshake, nothing queued for accept).
  unsigned index = ::if_nametoindex(adapter.c_str());
  if (index == 0) return {errno, std::system_category()};
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<__u32>(SKF_AD_OFF + SKF_AD_IFINDEX)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, index, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),  // the whole packet
      BPF_STMT(BPF_RET | BPF_K, 0),            // dropped
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
    return {errno, std::system_category()};
  }
  return {};
}

}  // namespace orv::engine
