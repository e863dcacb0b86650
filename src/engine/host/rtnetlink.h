// Requests to the kernel's routing tables over rtnetlink (NETLINK_ROUTE):
// addresses, routes and policy rules, each acknowledged or refused by the
// kernel, and dumps of what is there.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orv::engine::rtnl {

// One message: the netlink header, the family's fixed header (ifaddrmsg,
// rtmsg, fib_rule_hdr), then attributes.
class Message {
 public:
  template <class Header>
  Message(std::uint16_t type, std::uint16_t flags, const Header& header) {
    init(type, flags, &header, sizeof header);
  }
  // What the kernel sent in a dump, to send back as another request (the way
  // a flush deletes what it listed).
  static Message Resend(const nlmsghdr& received, std::uint16_t type, std::uint16_t flags);

  void Add(std::uint16_t type, const void* data, std::size_t len);
  void AddU32(std::uint16_t type, std::uint32_t value) { Add(type, &value, sizeof value); }
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }

 private:
  Message() = default;
  void init(std::uint16_t type, std::uint16_t flags, const void* fixed, std::size_t len);
  std::vector<std::uint64_t> buf_;  // 8-byte words keep the header aligned
  std::size_t len_ = 0;
};

class Socket {
 public:
  static Result<Socket> Open();
  Socket(Socket&& o) noexcept : fd_(o.fd_), seq_(o.seq_) { o.fd_ = -1; }
  Socket& operator=(Socket&&) = delete;
  ~Socket();

  // Sends `m` and waits for the kernel's acknowledgement; its refusal comes
  // back as an error "<what>: <reason>" carrying the errno.
  Error Request(Message& m, const std::string& what);
  // Sends the dump request `m` and hands every answer to `each`.
  Error Dump(Message& m, const std::string& what, const std::function<void(const nlmsghdr&)>& each);

 private:
  explicit Socket(int fd) : fd_(fd) {}
  Error send(Message& m, const std::string& what);
  int fd_;
  std::uint32_t seq_ = 0;
};

// The payload of the attribute `type` after a fixed header of `fixedLen`
// bytes; nullopt when the message has none.
std::optional<std::vector<std::uint8_t>> Attribute(const nlmsghdr& h, std::size_t fixedLen, std::uint16_t type);
std::optional<std::uint32_t> U32Attribute(const nlmsghdr& h, std::size_t fixedLen, std::uint16_t type);

}  // namespace orv::engine::rtnl
