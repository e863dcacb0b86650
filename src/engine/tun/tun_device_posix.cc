#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/host/rtnetlink.h"
#include "engine/tun/tun_device.h"

namespace orv::engine {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

constexpr int kQueueLength = 4096;
// Large TCP segments both ways, and checksums left to the receiver's stack.
constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;

Error ifreqCall(unsigned long request, ifreq& ifr, const char* what) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return ErrnoError(errno, what);
  if (::ioctl(s.get(), request, &ifr) < 0) return ErrnoError(errno, what);
  return {};
}

// RTM_NEWADDR over rtnetlink, waiting for the kernel's acknowledgement.
Error addAddress(int ifindex, const IpPrefix& p) {
  auto s = rtnl::Socket::Open();
  if (!s) return s.error();
  ifaddrmsg ifa{};
  ifa.ifa_family = p.address.v6 ? AF_INET6 : AF_INET;
  ifa.ifa_prefixlen = static_cast<unsigned char>(p.bits);
  // Nothing else can hold the adapter's address, and our listener binds it
  // at once: duplicate detection would keep it unusable for a second.
  ifa.ifa_flags = p.address.v6 ? IFA_F_NODAD : 0;
  ifa.ifa_index = static_cast<unsigned>(ifindex);
  rtnl::Message m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, ifa);
  for (unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) m.Add(type, p.address.bytes.data(), p.address.v6 ? 16 : 4);
  return s->Request(m, "add address " + p.ToString());
}

Error configure(const TunConfig& c, const std::string& name) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = c.mtu;
  if (Error e = ifreqCall(SIOCSIFMTU, ifr, "set MTU")) return e;
  // The kernel's default of 500 packets overflows while the engine's one
  // thread is busy elsewhere: each loss costs the sender a retransmission.
  ifr.ifr_qlen = kQueueLength;
  if (Error e = ifreqCall(SIOCSIFTXQLEN, ifr, "set queue length")) return e;
  int index = static_cast<int>(if_nametoindex(name.c_str()));
  if (index == 0) return ErrnoError(errno, "find adapter " + name);
  for (const auto& p : c.gateway) {
    if (Error e = addAddress(index, p)) return e;
  }
  if (Error e = ifreqCall(SIOCGIFFLAGS, ifr, "read adapter flags")) return e;
  ifr.ifr_flags |= IFF_UP;
  return ifreqCall(SIOCSIFFLAGS, ifr, "bring adapter up");
}

}  // namespace

struct TunDevice::State {
  int fd;
  bool owned;
  // Whether each packet comes and goes after the kernel's offload
  // description (packet_port.h).
  bool offloadHeader;
};

TunDevice::TunDevice(std::unique_ptr<State> state, std::string name) : state_(std::move(state)), name_(std::move(name)) {}

Result<std::unique_ptr<TunDevice>> TunDevice::Open(const TunConfig& c) {
  Fd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return ErrnoError(errno, "tun: open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(ifr.ifr_name, c.name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) return ErrnoError(errno, "tun: create adapter " + c.name);
  std::string name = ifr.ifr_name;
  // A kernel without these offloads still takes the description, all zero.
  (void)::ioctl(fd.get(), TUNSETOFFLOAD, kOffloads);
  if (Error e = configure(c, name)) return Error::Wrap("tun: " + name + ": " + e.message(), e);
  return std::unique_ptr<TunDevice>(new TunDevice(std::make_unique<State>(State{fd.release(), true, true}), name));
}

Result<std::unique_ptr<TunDevice>> TunDevice::Adopt(int fd, std::string name) {
  // The host made it: its packets carry the offload description only if
  // the host asked for it.
  ifreq ifr{};
  bool offloadHeader = ::ioctl(fd, TUNGETIFF, &ifr) == 0 && (ifr.ifr_flags & IFF_VNET_HDR) != 0;
  return std::unique_ptr<TunDevice>(new TunDevice(std::make_unique<State>(State{fd, false, offloadHeader}), std::move(name)));
}

TunDevice::~TunDevice() {
  if (state_->owned && state_->fd >= 0) ::close(state_->fd);
}

int TunDevice::fd() const { return state_->fd; }

Result<std::unique_ptr<PacketPort>> TunDevice::Port(const asio::any_io_executor& ex) {
  return MakeDescriptorPacketPort(ex, state_->fd, state_->offloadHeader);
}

}  // namespace orv::engine
