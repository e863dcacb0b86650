#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/sync.h"

namespace orv::testing {

LoopbackServer::LoopbackServer(std::function<void(int)> handler, std::uint16_t port) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listenFd_, 64);
  // With port 0 the kernel picks the port at bind, so the real number has to be read back before
  // port() can report it.
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  ::pipe2(stopPipe_, O_CLOEXEC);
  // Started last, because the loop uses the listening socket and the stop pipe straight away.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  ::write(stopPipe_[1], "x", 1);
  // Joined first, so that no new worker or open descriptor can appear while the ones present are
  // being collected.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    // The threads are moved out under the lock but joined after it is released: each worker takes
    // mu_ to remove its descriptor before it ends, so joining with the lock held would deadlock.
    std::lock_guard lock(mu_);
    workers.swap(workers_);
    // Wakes handlers blocked on a client that never closes (or on a flood the
    // client stopped reading); the descriptors stay theirs to close.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers) t.join();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

void LoopbackServer::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply tried again.
    if (::poll(p, 2, -1) < 0) continue;
    // Looked at before accept, so a connection still queued when the server stops gets no handler.
    if (p[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    // Held while both the descriptor and the thread are recorded, and the descriptor goes in
    // first, so a handler that returns at once still finds its entry to erase.
    std::lock_guard lock(mu_);
    open_.insert(fd);
    workers_.emplace_back([this, fd] {
      // A client that hangs up must fail the handler's next write, not end the
      // test process: the signal a write to it raises is held back on this
      // thread only (it goes with the thread), so the code under test still
      // meets SIGPIPE as it would anywhere else. OpenSSL's own writes, for one,
      // cannot pass MSG_NOSIGNAL.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      handler_(fd);
      // Erasing and closing happen under one lock. Otherwise the destructor could call shutdown on
      // a number that was already closed and reused for something else.
      std::lock_guard done(mu_);
      open_.erase(fd);
      ::close(fd);
    });
  }
}

std::function<void(int)> EchoHandler() {
  return [](int fd) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      // The socket is blocking, so a count below `n` means that the connection failed midway, and
      // the handler gives up.
      if (::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  };
}

namespace {

// Taking the read function as a parameter lets plain sockets and TLS sessions share this loop. The
// search covers all the text gathered so far, so a blank line split across two reads is still
// found. Bytes that arrive after the head are dropped, and a connection that ends early gives
// false.
template <class Read>
bool readHead(Read read) {
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    int n = read(buf, sizeof buf);
    if (n <= 0) return false;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// The zero length tells the client not to wait for a body, and "close" tells it not to reuse the
// connection, since the handlers end after one answer.
std::string response(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " Test\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace

std::function<void(int)> HttpHandler(int status, std::chrono::milliseconds delay) {
  return [status, delay](int fd) {
    if (!readHead([fd](char* b, int n) { return static_cast<int>(::read(fd, b, static_cast<std::size_t>(n))); })) return;
    // The late answer is the behaviour under test; a client that hangs up (or a
    // server going away) ends the wait, so no one waits for it in vain.
    pollfd p{fd, POLLRDHUP, 0};
    // poll returns 0 when the delay has run out, and the answer follows; a positive result means
    // the connection went down first, and nothing is sent. A delay of zero skips the wait.
    if (delay.count() > 0 && ::poll(&p, 1, static_cast<int>(delay.count())) > 0) return;
    std::string r = response(status);
    ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
  };
}

namespace {

// The folder of LoopbackCert(), removed by the process that made it: when it
// ends normally, or, for a child of RunInNewNetns (which ends with _exit),
// before it ends.
struct CertFolder {
  std::string path;
  // A forked child inherits a copy of this object, path included. Comparing the process id keeps
  // that child from deleting the folder its parent still uses.
  pid_t owner = 0;
  void RemoveIfOwn() {
    if (path.empty() || ::getpid() != owner) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    // An empty path marks the folder as gone, so the destructor does nothing after an explicit
    // removal.
    path.clear();
  }
  ~CertFolder() { RemoveIfOwn(); }
};

CertFolder& certFolder() {
  static CertFolder folder;
  return folder;
}

}  // namespace

const TestCert& LoopbackCert() {
  // Fetched before the certificate is made, so the lambda can record the folder in an object that
  // lives until normal process exit.
  CertFolder& folder = certFolder();
  // Initialising a static runs the lambda once, even when several handler threads arrive together.
  // A failure is kept as well: later calls get the same empty paths and don't try again.
  static const TestCert cert = [&folder] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orv-cert-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return TestCert{};
    // Recorded before openssl runs, so the folder is removed even when making the certificate
    // fails.
    folder.path = tmpl;
    folder.owner = ::getpid();
    const std::string dir = tmpl;
    TestCert c{dir + "/cert.pem", dir + "/key.pem"};
    // The key is left unencrypted (-nodes) so that it loads without a passphrase. The
    // subjectAltName lists both the address and "localhost", so clients may verify the server
    // under either name.
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                      "-subj /CN=orvanta-test -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                      c.keyFile + " -out " + c.certFile + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return TestCert{};
    return c;
  }();
  return cert;
}

// Each connection gets its own context and session, and a failed handshake ends it without calling
// `inner`. SSL_free leaves the descriptor open because SSL_set_fd does not hand over ownership;
// closing it stays with LoopbackServer.
std::function<void(int)> TlsHandler(std::function<void(TlsIo&)> inner) {
  return [inner](int fd) {
    const TestCert& cert = LoopbackCert();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, cert.certFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, cert.keyFile.c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      // Both callbacks hold the raw session pointer, so `inner` must not keep them after it
      // returns. A write reports true only when all `n` bytes were taken.
      TlsIo io{[ssl](char* b, int n) { return SSL_read(ssl, b, n); },
               [ssl](const char* b, int n) { return SSL_write(ssl, b, n) == n; }};
      inner(io);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  };
}

void HttpOver(TlsIo& io, int status) {
  if (!readHead(io.read)) return;
  std::string r = response(status);
  io.write(r.data(), static_cast<int>(r.size()));
}

// The body runs in a forked copy, so nothing it changes in memory reaches the caller; only the
// returned string travels back through the pipe. An empty string means success and becomes exit
// status 0.
std::string RunInNewNetns(const std::function<std::string()>& body) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);  // a body that hangs ends as a crashed child, not as a hung test
    ::close(pipeFds[0]);
    std::string result;
    // Creating a namespace needs privileges; a refusal comes back as the failure text, and `body`
    // is not run.
    if (::unshare(CLONE_NEWNET) != 0) {
      result = std::string("unshare: ") + std::strerror(errno);
    } else {
      // A new namespace starts with its loopback interface down. The current flags are read first
      // and IFF_UP is added to them, so the others are kept.
      int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      ifreq ifr{};
      std::strcpy(ifr.ifr_name, "lo");
      ::ioctl(s, SIOCGIFFLAGS, &ifr);
      ifr.ifr_flags |= IFF_UP;
      ::ioctl(s, SIOCSIFFLAGS, &ifr);
      ::close(s);
      result = body();
    }
    ::write(pipeFds[1], result.data(), result.size());
    certFolder().RemoveIfOwn();  // _exit runs no destructors
    ::_exit(result.empty() ? 0 : 1);
  }
  ::close(pipeFds[1]);
  // The read loop ends only when every write end is closed, hence the close of this process's own
  // copy just above. Reading comes before waitpid because a child with more text than the pipe
  // holds would block on its write and never exit.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal, including the alarm, has not exited normally. A nonzero exit
  // without any text gets a message of its own, since an empty string would read as success.
  if (!WIFEXITED(status)) return "child crashed: " + out;
  if (WEXITSTATUS(status) != 0 && out.empty()) return "child failed";
  return out;
}

}  // namespace orv::testing

namespace orv::testing {

// Binding to port 0 lets the kernel choose. The socket is closed again before returning, so the
// number is not reserved; it suits a program that has to be told its port in advance.
std::uint16_t FreeLoopbackPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

namespace {

// A probe by real connection: the peer sees a client that connects and closes at once without
// sending anything.
bool accepting(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

}  // namespace

namespace {

// Gives ["a","b"] for two items and [] for none. Items are not escaped, so they must not contain
// quotes or backslashes.
std::string jsonList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "\"" : ",\"") + i + "\"";
  return "[" + out + "]";
}

// The inbound's streamSettings for `o`: the transport and, with TLS, the
// protocol each transport is offered under.
std::string streamSettings(const V2rayVless::Options& o, const TestCert& cert) {
  // The fragment starts with a comma because it is appended after the inbound's "settings" member.
  // For "tcp" neither transport block applies and only the network is named.
  std::string s = R"(,"streamSettings":{"network":")" + o.network + "\"";
  if (o.network == "ws") s += R"(,"wsSettings":{"path":")" + o.path + "\"}";
  if (o.network == "http") s += R"(,"httpSettings":{"path":")" + o.path + "\",\"host\":" + jsonList(o.hosts) + "}";
  if (o.tls) {
    s += R"(,"security":"tls","tlsSettings":{"alpn":[")" + std::string(o.network == "http" ? "h2" : "http/1.1") +
         R"("],"certificates":[{"certificateFile":")" + cert.certFile + R"(","keyFile":")" + cert.keyFile + R"("}]})";
  }
  return s + "}";
}

}  // namespace

// Each early return leaves pid_ at -1, which is how running() tells a test to skip. Once dir_ is
// set, the destructor removes the folder even if the server never came up.
V2rayVless::V2rayVless(const std::string& uuid, const Options& options) {
  if (::access("/usr/bin/v2ray", X_OK) != 0) return;
  // Made only for a TLS server: a plain one needs no certificate folder.
  const TestCert cert = options.tls ? LoopbackCert() : TestCert{};
  if (options.tls && cert.certFile.empty()) return;
  char dir[] = "/tmp/orv-v2ray-XXXXXX";
  if (!::mkdtemp(dir)) return;
  dir_ = dir;
  port_ = FreeLoopbackPort();
  const auto& hosts = options.resolve;
  std::string stream = streamSettings(options, cert);
  // Names in `hosts` resolve there, and freedom resolves names itself
  // (rather than asking the system) so that they do. v2ray adds ::1 to a
  // name mapped to 127.0.0.1 and freedom dials one answer at random, so it
  // keeps to the families the map names: our servers listen on 127.0.0.1
  // only, and ::1 would leave a connection refused now and then.
  std::string dns, freedom;
  if (!hosts.empty()) {
    bool v4 = false, v6 = false;
    for (const auto& [name, address] : hosts) {
      dns += (dns.empty() ? "" : ",") + ("\"" + name + "\":\"" + address + "\"");
      (address.find(':') == std::string::npos ? v4 : v6) = true;
    }
    dns = R"("dns":{"hosts":{)" + dns + "}},";
    const char* strategy = v4 && v6 ? "UseIP" : v4 ? "UseIPv4" : "UseIPv6";
    freedom = std::string(R"(,"settings":{"domainStrategy":")") + strategy + R"("})";
  }
  // The access log is written only at a level above "none".
  std::string config = R"({"log":{"loglevel":"warning","access":")" + dir_ + R"(/access.log"},)" + dns + R"("inbounds":[{"listen":"127.0.0.1","port":)" +
                       std::to_string(port_) + R"(,"protocol":"vless","settings":{"clients":[{"id":")" + uuid +
                       R"("}],"decryption":"none"})" + stream + R"(}],"outbounds":[{"protocol":"freedom")" + freedom +
                       "}]}";
  std::string path = dir_ + "/config.json";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(config.c_str(), f);
  // Closed, and so flushed, before the fork, so the child finds the complete configuration.
  std::fclose(f);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Silences the server so that its output doesn't mix with the test's. If exec fails, the child
    // exits with 127 and the wait below sees it as ended.
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execl("/usr/bin/v2ray", "v2ray", "-config", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;
  // Up once it accepts connections; given up when it ends first or is not up in time.
  bool ended = false;
  bool up = test::Eventually([&] {
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended and been
    // reaped. `ended` also stops the polling early, so a true `up` alone does not mean the server
    // is ready.
    ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    return ended || accepting(port_);
  });
  if (!up || ended) {
    // A child that has already been reaped must not be signalled, since its pid may belong to
    // another process by now.
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
}

std::string V2rayVless::AccessLog() const {
  std::ifstream in(dir_ + "/access.log");
  // Read afresh on each call; a log that doesn't exist yet gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

V2rayVless::~V2rayVless() {
  // The server is stopped and reaped before its folder goes, so it is no longer writing there
  // during the removal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
}

}  // namespace orv::testing

namespace orv::testing {
namespace {

// Binds a socket of `type` to 127.0.0.1:port (0: any); -1 on failure.
int bindLoopback(int type, std::uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  // Address reuse lets a fixed port be bound while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Waits until `fd` is readable; false when the stop pipe fired.
bool waitReadable(int fd, int stopFd) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // Checked before `fd`, so a stop wins over data still waiting. The byte is left in the pipe,
    // which is how a single write ends both DnsResponder threads.
    if (p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

// False on end of stream, an error or a receive timeout, even when part of the data has arrived. A
// length of zero succeeds without reading.
bool readFull(int fd, char* buf, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Appends in network byte order, so 0x0100 becomes the bytes 01 00. Only the low 16 bits of `v`
// are kept.
void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xff));
}

}  // namespace

UdpEchoServer::UdpEchoServer() {
  fd_ = bindLoopback(SOCK_DGRAM, 0);
  port_ = localPort(fd_);
  ::pipe2(stopPipe_, O_CLOEXEC);
  loop_ = std::thread([this] {
    // Larger than any UDP payload, so no datagram is cut short.
    std::vector<char> buf(65536);
    while (waitReadable(fd_, stopPipe_[0])) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Zero is a valid length here: an empty datagram is echoed as an empty datagram.
      if (n >= 0) ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

UdpEchoServer::~UdpEchoServer() {
  ::write(stopPipe_[1], "x", 1);
  loop_.join();
  ::close(fd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

DnsResponder::DnsResponder(Options options) : options_(options) {
  // UDP and TCP must share one port number. The kernel picks it for UDP and TCP then asks for the
  // same; if that is taken, the UDP socket is closed and another number is tried, up to 20 times.
  for (int i = 0; i < 20 && tcpFd_ < 0; ++i) {
    udpFd_ = bindLoopback(SOCK_DGRAM, 0);
    port_ = localPort(udpFd_);
    tcpFd_ = bindLoopback(SOCK_STREAM, port_);
    if (tcpFd_ < 0) ::close(udpFd_);
  }
  ::listen(tcpFd_, 16);
  ::pipe2(stopPipe_, O_CLOEXEC);
  udpThread_ = std::thread([this] { udpLoop(); });
  tcpThread_ = std::thread([this] { tcpLoop(); });
}

DnsResponder::~DnsResponder() {
  ::write(stopPipe_[1], "x", 1);
  udpThread_.join();
  tcpThread_.join();
  ::close(udpFd_);
  ::close(tcpFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

void DnsResponder::udpLoop() {
  char buf[4096];
  while (waitReadable(udpFd_, stopPipe_[0])) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(udpFd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A DNS header is 12 bytes long; anything shorter is dropped and not counted.
    if (n < 12) continue;
    // Counted before the silent check, so tests can see queries that got no answer.
    ++udpQueries_;
    if (options_.silent) continue;
    std::string a = answer(std::string(buf, static_cast<std::size_t>(n)), true);
    if (a.empty()) continue;
    ::sendto(udpFd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

void DnsResponder::tcpLoop() {
  while (waitReadable(tcpFd_, stopPipe_[0])) {
    int fd = ::accept4(tcpFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are served one after another on this thread, and the stop pipe isn't watched
    // meanwhile. The timeout keeps an idle client from holding up the next one, or the destructor,
    // for longer than about two seconds.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    unsigned char len[2];
    while (readFull(fd, reinterpret_cast<char*>(len), 2)) {
      // Over TCP each message follows its length in two bytes, high byte first: 01 02 means 258
      // bytes.
      std::string q(std::size_t(len[0]) << 8 | len[1], '\0');
      if (!readFull(fd, q.data(), q.size())) break;
      ++tcpQueries_;
      if (options_.silent) continue;
      std::string body = answer(q, false);
      // An unanswered query leaves the connection open, and the next one on it is still read.
      if (body.empty()) continue;
      std::string a;
      put16(a, static_cast<unsigned>(body.size()));
      a += body;
      ::send(fd, a.data(), a.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }
}

// Builds the reply by editing a copy of the query, so the id and the question come back as sent.
// An empty result tells both loops to send nothing. The query is expected to hold a question whose
// name is written as plain labels.
std::string DnsResponder::answer(const std::string& query, bool overUdp) const {
  // Header and the question as asked; the question ends 4 bytes after its name.
  std::size_t at = 12;
  std::string name;
  while (at < query.size() && query[at] != 0) {
    std::size_t len = static_cast<unsigned char>(query[at]);
    name += (name.empty() ? "" : ".") + query.substr(at + 1, len);
    at += 1 + len;
  }
  // For "b.test" the labels start at 12 and 14 and the closing zero is at 19. The type is then at
  // 20 and 21, the class at 22 and 23, and the question ends at 24.
  std::size_t questionEnd = at + 5;
  unsigned type = static_cast<unsigned char>(query[at + 1]) << 8 | static_cast<unsigned char>(query[at + 2]);
  // The address answered: the default of the type, or the name's own.
  std::string address = type == 1 ? std::string("\xcb\x00\x71\x07", 4)
                                  : std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x07";
  // DNS names ignore case and the keys of `names` are lower case. Only this copy is changed; the
  // reply repeats the spelling that was asked.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string& under = options_.silentUnder;
  // Matches names strictly below the domain: for "a.test", "x.a.test" goes unanswered, but
  // "a.test" itself and "xa.test" do not match. This comes before the `names` lookup, so silence
  // wins for a name covered by both.
  if (!under.empty() && name.size() > under.size() && name.compare(name.size() - under.size(), under.size(), under) == 0 &&
      name[name.size() - under.size() - 1] == '.') {
    return "";  // never answered
  }
  if (auto own = options_.names.find(name); own != options_.names.end()) {
    unsigned char bytes[16];
    bool v6 = own->second.find(':') != std::string::npos;
    ::inet_pton(v6 ? AF_INET6 : AF_INET, own->second.c_str(), bytes);
    // The address is kept when the query's family matches its own. An AAAA query for a name mapped
    // to an IPv4 address ends up empty, which gives a successful reply without a record.
    address = (type == 28) == v6 ? std::string(reinterpret_cast<char*>(bytes), v6 ? 16 : 4) : "";
  }
  std::string r = query.substr(0, questionEnd);
  bool truncated = overUdp && options_.truncateUdp;
  // Sets the response bit, adds the truncation bit when wanted and keeps the client's
  // recursion-desired bit; the other bits of this byte are cleared.
  r[2] = static_cast<char>(0x80 | (truncated ? 0x02 : 0) | (r[2] & 0x01));
  // Recursion available, with response code 0 (no error).
  r[3] = static_cast<char>(0x80);
  bool record = !truncated && (type == 1 || type == 28) && !address.empty();
  r[6] = 0;
  r[7] = record ? 1 : 0;
  // The authority and additional counts must be zeroed because the copy stops after the question,
  // which drops any EDNS record the query carried.
  for (int i = 8; i < 12; ++i) r[i] = 0;
  if (record) {
    // A compression pointer: the two top bits mark it, and the rest is offset 12, where the
    // question's name begins.
    put16(r, 0xc00c);  // the question's name
    put16(r, type);
    put16(r, 1);
    // The time to live is a 32-bit field, written as two halves: 0 and 60 make 60 seconds.
    put16(r, 0);
    put16(r, 60);
    put16(r, static_cast<unsigned>(address.size()));
    r += address;
  }
  return r;
}

std::string DnsResponder::Query(std::uint16_t id, const std::string& name, std::uint16_t type) {
  std::string q;
  put16(q, id);
  put16(q, 0x0100);  // recursion desired
  put16(q, 1);
  put16(q, 0);
  put16(q, 0);
  put16(q, 0);
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    // The last label has no dot after it, so it runs to the end of the name, and `start` then
    // passes the size and ends the loop. "b.test" is written as 1, "b", 4, "test", followed by the
    // closing zero below.
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<char>(dot - start));
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q.push_back(0);
  put16(q, type);
  put16(q, 1);
  return q;
}

// -1 marks a message too short to hold a header, which keeps it apart from a valid answer with no
// records. The casts stop bytes of 0x80 and above from becoming negative.
int DnsResponder::AnswerCount(const std::string& m) {
  return m.size() < 12 ? -1 : static_cast<unsigned char>(m[6]) << 8 | static_cast<unsigned char>(m[7]);
}

int DnsResponder::Rcode(const std::string& m) { return m.size() < 12 ? -1 : m[3] & 0x0f; }

}  // namespace orv::testing
