/*
 * Builds rtnetlink messages in one growing buffer, sends them to the kernel and reads the answers.
 * A message starts with its fixed header, and attributes are appended behind it while nlmsg_len is
 * kept in step. Request and Dump set their flags, number the message through send, then let
 * receive pass on the answers carrying that number until one ends the exchange.
 */
#include "engine/host/rtnetlink.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orv::engine::rtnl {

void Message::init(std::uint16_t type, std::uint16_t flags, const void* fixed, std::size_t len) {
  len_ = NLMSG_LENGTH(len);
  // Rounded up to whole words and zeroed: a 12-byte fixed header gives a length of 28 and four
  // words.
  buf_.assign((len_ + 7) / 8, 0);
  nlmsghdr* h = header();
  h->nlmsg_type = type;
  h->nlmsg_flags = flags;
  h->nlmsg_len = static_cast<std::uint32_t>(len_);
  std::memcpy(NLMSG_DATA(h), fixed, len);
}

Message Message::Resend(const nlmsghdr& received, std::uint16_t type, std::uint16_t flags) {
  Message m;
  // Copies all that follows the received header, attributes included, so nlmsg_len must be at
  // least NLMSG_HDRLEN or the unsigned subtraction wraps.
  m.init(type, flags, NLMSG_DATA(&received), received.nlmsg_len - NLMSG_HDRLEN);
  return m;
}

void Message::Add(std::uint16_t type, const void* data, std::size_t len) {
  std::size_t at = NLMSG_ALIGN(len_);
  std::size_t end = at + RTA_LENGTH(len);
  // Growing may move the buffer, so pointers into it are taken only afterwards. A 4-byte value
  // added at length 28 gets rta_len 8 and brings the message to 36 bytes in five words.
  buf_.resize((RTA_ALIGN(end) + 7) / 8, 0);
  auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(buf_.data()) + at);
  rta->rta_type = type;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  std::memcpy(RTA_DATA(rta), data, len);
  len_ = at + RTA_ALIGN(rta->rta_len);
  header()->nlmsg_len = static_cast<std::uint32_t>(len_);
}

Result<Socket> Socket::Open() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return ErrnoError(errno, "netlink socket");
  // The kernel answers at once; the limit only keeps a lost answer from
  // stalling the caller for ever.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return Socket(fd);
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Error Socket::send(Message& m, const std::string& what) {
  // A fresh number per request lets receive skip late answers to an earlier one, such as one that
  // timed out.
  m.header()->nlmsg_seq = ++seq_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, m.header(), m.header()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return ErrnoError(errno, what + ": netlink send");
  }
  return {};
}

namespace {

// Reads answers to request `seq` and hands each to `each` until it returns
// false; the error of a failed read.
Error receive(int fd, std::uint32_t seq, const std::string& what, const std::function<bool(const nlmsghdr&)>& each) {
  alignas(nlmsghdr) char buf[32768];
  // One read can hold several messages and a dump can span several reads, so only `each` returning
  // false or a failed read ends the loop.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // The receive timeout set in Open ends here too, as EAGAIN.
    if (n < 0) return ErrnoError(errno, what + ": netlink receive");
    if (n == 0) return Error::New(what + ": netlink closed");
    std::size_t left = static_cast<std::size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue;
      if (!each(*h)) return {};
    }
  }
}

}  // namespace

Error Socket::Request(Message& m, const std::string& what) {
  m.header()->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  if (Error e = send(m, what)) return e;
  Error result = Error::New(what + ": no answer from the kernel");
  Error failed = receive(fd_, seq_, what, [&](const nlmsghdr& h) {
    if (h.nlmsg_type != NLMSG_ERROR) return true;
    // The kernel sends errno negated, and 0 as the acknowledgement: an error of -17 becomes 17,
    // EEXIST.
    int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(&h))->error;
    result = err == 0 ? Error() : ErrnoError(err, what);
    return false;
  });
  return failed ? failed : result;
}

Error Socket::Dump(Message& m, const std::string& what, const std::function<void(const nlmsghdr&)>& each) {
  m.header()->nlmsg_flags |= NLM_F_REQUEST | NLM_F_DUMP;
  if (Error e = send(m, what)) return e;
  Error result;
  Error failed = receive(fd_, seq_, what, [&](const nlmsghdr& h) {
    if (h.nlmsg_type == NLMSG_ERROR || h.nlmsg_type == NLMSG_DONE) {
      // Both may carry a negative errno right after the header.
      int err = 0;
      // A message too short for the field leaves err at 0, which ends the dump without an error.
      if (h.nlmsg_len >= NLMSG_LENGTH(sizeof(int))) std::memcpy(&err, NLMSG_DATA(&h), sizeof err);
      if (err < 0) result = ErrnoError(-err, what);
      return false;
    }
    each(h);
    return true;
  });
  return failed ? failed : result;
}

std::optional<std::vector<std::uint8_t>> Attribute(const nlmsghdr& h, std::size_t fixedLen, std::uint16_t type) {
  // Keeps the unsigned subtraction below from wrapping on a message shorter than its fixed header.
  if (h.nlmsg_len < NLMSG_SPACE(fixedLen)) return std::nullopt;
  auto* rta = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(NLMSG_DATA(&h)) + NLMSG_ALIGN(fixedLen));
  unsigned int left = h.nlmsg_len - NLMSG_SPACE(fixedLen);
  for (; RTA_OK(rta, left); rta = RTA_NEXT(rta, left)) {
    // The mask drops the nested and byte-order flags that share the type field with the number.
    if ((rta->rta_type & NLA_TYPE_MASK) != type) continue;
    auto* data = static_cast<const std::uint8_t*>(RTA_DATA(const_cast<rtattr*>(rta)));
    return std::vector<std::uint8_t>(data, data + RTA_PAYLOAD(rta));
  }
  return std::nullopt;
}

std::optional<std::uint32_t> U32Attribute(const nlmsghdr& h, std::size_t fixedLen, std::uint16_t type) {
  auto a = Attribute(h, fixedLen, type);
  // An attribute of another size counts as absent, so the copy below fills v exactly.
  if (!a || a->size() != sizeof(std::uint32_t)) return std::nullopt;
  std::uint32_t v;
  std::memcpy(&v, a->data(), sizeof v);
  return v;
}

}  // namespace orv::engine::rtnl
