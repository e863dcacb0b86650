#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/inbounds/tun_device.h"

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

Error ifreqCall(unsigned long request, ifreq& ifr, const char* what) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return ErrnoError(errno, what);
  if (::ioctl(s.get(), request, &ifr) < 0) return ErrnoError(errno, what);
  return {};
}

// RTM_NEWADDR over rtnetlink, waiting for the kernel's acknowledgement.
Error addAddress(int ifindex, const IpPrefix& p) {
  Fd s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (s.get() < 0) return ErrnoError(errno, "netlink socket");
  struct {
    nlmsghdr nh;
    ifaddrmsg ifa;
    char attrs[64];
  } req{};
  int len = p.address.v6 ? 16 : 4;
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  req.nh.nlmsg_type = RTM_NEWADDR;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE;
  req.nh.nlmsg_seq = 1;
  req.ifa.ifa_family = p.address.v6 ? AF_INET6 : AF_INET;
  req.ifa.ifa_prefixlen = static_cast<unsigned char>(p.bits);
  // Nothing else can hold the adapter's address, and our listener binds it
  // at once: duplicate detection would keep it unusable for a second.
  req.ifa.ifa_flags = p.address.v6 ? IFA_F_NODAD : 0;
  req.ifa.ifa_index = static_cast<unsigned>(ifindex);
  for (unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
    auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.nh.nlmsg_len));
    rta->rta_type = type;
    rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(rta), p.address.bytes.data(), static_cast<std::size_t>(len));
    req.nh.nlmsg_len = NLMSG_ALIGN(req.nh.nlmsg_len) + RTA_ALIGN(rta->rta_len);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.get(), &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return ErrnoError(errno, "netlink send");
  }
  char buf[4096];
  ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
  if (n < 0) return ErrnoError(errno, "netlink receive");
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      int err = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
      if (err != 0) return ErrnoError(err, "add address " + p.ToString());
      return {};
    }
  }
  return Error::New("add address " + p.ToString() + ": no answer from the kernel");
}

Error configure(const TunConfig& c, const std::string& name) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = c.mtu;
  if (Error e = ifreqCall(SIOCSIFMTU, ifr, "set MTU")) return e;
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

Result<std::unique_ptr<TunDevice>> TunDevice::Open(const TunConfig& c) {
  Fd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return ErrnoError(errno, "tun: open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, c.name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) return ErrnoError(errno, "tun: create adapter " + c.name);
  std::string name = ifr.ifr_name;
  if (Error e = configure(c, name)) return Error::Wrap("tun: " + name + ": " + e.message(), e);
  return std::unique_ptr<TunDevice>(new TunDevice(fd.release(), name, true));
}

std::unique_ptr<TunDevice> TunDevice::Adopt(int fd, std::string name) {
  return std::unique_ptr<TunDevice>(new TunDevice(fd, std::move(name), false));
}

TunDevice::~TunDevice() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

}  // namespace orv::engine
