// Time limits and cancellation of one exchange, against a loopback listener that
// accepts connections and never answers.
#include "app/backend/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app/backend/api_error.h"

namespace orv::app {
namespace {

using namespace std::chrono_literals;

// Connections complete in the listen backlog even before accept is called, so a client can
// connect, send its request and then wait for an answer that never comes. Only the cancellation
// case needs awaitRequest.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The port was left at 0 for bind, which lets the system choose a free one; the real number
    // has to be read back for url().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    if (held_ >= 0) ::close(held_);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/ping"; }

  // Accepts one connection and reads until a whole request head is in (false
  // when none came within 20 s). The connection stays open, unanswered.
  bool awaitRequest() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return false;
    held_ = ::accept(fd_, nullptr, nullptr);
    std::string head;
    char buf[1024];
    // The head may arrive in pieces, and the blank line ending it may be split between two reads,
    // so the search runs over all the text gathered so far.
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd c{held_, POLLIN, 0};
      if (::poll(&c, 1, 20000) != 1) return false;
      ssize_t n = ::read(held_, buf, sizeof buf);
      // 0 means the client hung up, a negative value a read error; either way no whole head will
      // come.
      if (n <= 0) return false;
      head.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_ = -1;
  int held_ = -1;
  int port_ = 0;
};

struct Ended {
  Error err;
  Clock::duration took;
};

HttpClientOptions withLimit(std::chrono::milliseconds limit) {
  HttpClientOptions o;
  o.timeout = limit;
  return o;
}

// Times the whole call, so a test can tell an early end from one that waited for the client's
// limit.
Ended run(HttpClient& client, const Context& ctx, const std::string& url) {
  auto start = Clock::now();
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  auto r = client.Do(ctx, req);
  return {r.error(), Clock::now() - start};
}

TEST(HttpClient, EndsByCancelDeadlineOrOwnLimit) {
  SilentServer server;
  HttpClient client(withLimit(30s));

  // Cancelled once the request is in, so while the client waits for the answer.
  Context canceled = Context().WithCancel();
  // The captured copy shares its cancellation with the context given to run, so cancelling it here
  // ends the exchange on the main thread.
  std::thread canceller([&server, canceled] {
    if (server.awaitRequest()) canceled.Cancel();
  });
  Ended e = run(client, canceled, server.url());
  // Joined before the first ASSERT, which returns on failure: destroying a thread that is still
  // joinable would terminate the program.
  canceller.join();
  ASSERT_TRUE(e.err);
  EXPECT_TRUE(e.err.Is(ErrCanceled)) << e.err.message();
  EXPECT_LT(e.took, 5s) << "cancellation must not wait for the 30 s limit";
  EXPECT_EQ(e.err.message(), "Get \"" + server.url() + "\": context canceled");
  EXPECT_EQ(userMessage(e.err), "无法连接服务器，请检查网络");

  e = run(client, Context().WithTimeout(300ms), server.url());
  EXPECT_TRUE(e.err.Is(ErrDeadlineExceeded)) << e.err.message();
  EXPECT_LT(e.took, 5s);

  // The same 300 ms as above, but set on the client instead of the context. It must count as a
  // transport failure, so callers can tell their own deadline from a slow server.
  HttpClient quick(withLimit(300ms));
  e = run(quick, Context(), server.url());
  EXPECT_TRUE(e.err.Is(ErrTransport)) << e.err.message();
  EXPECT_FALSE(e.err.Is(ErrDeadlineExceeded));

  // Relies on nothing listening on port 1 of the loopback address.
  e = run(client, Context(), "http://127.0.0.1:1/v1/ping");
  EXPECT_TRUE(e.err.Is(ErrTransport)) << e.err.message();
}

}  // namespace
}  // namespace orv::app
