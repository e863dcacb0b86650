#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "engine/engine.h"
#include "unit/engine/peers.h"

namespace orv::engine {
namespace {

struct Link {
  bool exists = false;
  int mtu = 0;
  bool up = false;
  std::vector<std::string> addresses;
};

Link inspect(const char* name) {
  Link l;
  if (if_nametoindex(name) == 0) return l;
  l.exists = true;
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFMTU, &ifr) == 0) l.mtu = ifr.ifr_mtu;
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) l.up = (ifr.ifr_flags & IFF_UP) != 0;
  ::close(s);
  ifaddrs* list = nullptr;
  getifaddrs(&list);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || std::strcmp(i->ifa_name, name) != 0) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    l.addresses.push_back(buf);
  }
  freeifaddrs(list);
  return l;
}

TEST(EngineTun, StartCreatesTheAdapterAndCloseRemovesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "creating a TUN adapter needs root (runs in a private network namespace)";
  std::string failure = orv::testing::RunInNewNetns([]() -> std::string {
    auto cfg = LoadConfig(R"({"log":{"loglevel":"none"},
      "inbounds":[{"tag":"tun","protocol":"tun","port":0,"settings":{"name":"orvtest0","mtu":1400,
                   "gateway":["172.19.0.1/30","fdfe:dcba:9876::1/126"]}}],
      "outbounds":[{"protocol":"freedom"}]})");
    if (!cfg) return cfg.error().message();
    auto inst = Instance::Create(*cfg);
    if (!inst) return inst.error().message();
    if (inspect("orvtest0").exists) return "adapter exists before Start";
    if (Error e = (*inst)->Start()) return "start: " + e.message();
    Link l = inspect("orvtest0");
    if (!l.exists || !l.up || l.mtu != 1400) return "adapter not up with MTU 1400";
    auto has = [&](const char* a) { return std::find(l.addresses.begin(), l.addresses.end(), a) != l.addresses.end(); };
    if (!has("172.19.0.1") || !has("fdfe:dcba:9876::1")) return "adapter lacks its gateway addresses";
    if (Error e = (*inst)->Close()) return "close: " + e.message();
    if (inspect("orvtest0").exists) return "adapter still there after Close";
    return "";
  });
  EXPECT_EQ(failure, "");
}

TEST(EngineTun, AdapterThatCannotBeCreatedFailsStartWithTheSystemsError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a network namespace";
  std::string failure = orv::testing::RunInNewNetns([]() -> std::string {
    // "lo" exists and is no TUN adapter: the kernel refuses to attach to it.
    auto cfg = LoadConfig(R"({"log":{"loglevel":"none"},"inbounds":[{"protocol":"tun","settings":{"name":"lo"}}],
      "outbounds":[{"protocol":"freedom"}]})");
    auto inst = Instance::Create(*cfg);
    Error e = (*inst)->Start();
    (*inst)->Close();
    if (!e) return "start succeeded";
    if (e.message().find("tun: create adapter lo: ") != 0 || e.code() == 0) return "unexpected error: " + e.message();
    return "";
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace orv::engine
