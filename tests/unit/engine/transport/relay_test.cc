// The relay on real loopback sockets, with pools of the test's own: bytes
// cross whole both ways (half-close included) through a splice pipe, through
// a buffer when no pipe is to be had, and in user space; between bursts a
// relay holds neither a pipe nor a buffer; the pipe pool's ceiling holds.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "engine/transport/relay.h"

namespace orv::engine {
namespace {

using Tcp = asio::ip::tcp;

asio::awaitable<void> relayOwning(StreamPtr client, StreamPtr remote, RelayLimits limits) {
  co_await Relay(*client, *remote, limits);
}

// `flows` relays on one thread, sharing the rig's pools. The test holds the
// outer ends: app (the relay's client side) and peer (its remote side).
struct Rig {
  Rig(std::size_t flows, std::size_t pipeCeiling, bool inKernel)
      : pipes(&KernelPipe::Open, pipeCeiling, pipeCeiling),
        buffers([] { return NewRelayBuffer(kRelayBufferBytes); }, SIZE_MAX, 4) {
    Tcp::acceptor acceptor(testIo, {asio::ip::make_address("127.0.0.1"), 0});
    auto pairUp = [&](Tcp::socket& outer) {
      outer.connect(acceptor.local_endpoint());
      Tcp::socket inner(relayIo);
      acceptor.accept(inner);
      return std::make_unique<SocketStream<Tcp::socket>>(std::move(inner));
    };
    RelayLimits limits;
    limits.idle = std::chrono::seconds(20);  // a stuck relay ends the test instead of hanging it
    limits.inKernel = inKernel;
    limits.pipes = &pipes;
    limits.buffers = &buffers;
    for (std::size_t i = 0; i < flows; ++i) {
      auto& f = ends.emplace_back(Ends{Tcp::socket(testIo), Tcp::socket(testIo)});
      auto client = pairUp(f.app);
      auto remote = pairUp(f.peer);
      asio::co_spawn(relayIo, relayOwning(std::move(client), std::move(remote), limits), asio::detached);
    }
    thread = std::thread([this] { relayIo.run(); });
  }
  ~Rig() {
    busy.reset();
    for (auto& f : ends) {
      std::error_code ignored;
      f.app.close(ignored);
      f.peer.close(ignored);
    }
    thread.join();  // every relay has ended
  }

  // Lets the relay thread finish what it was doing when the bytes arrived.
  void Settle() {
    for (int i = 0; i < 2; ++i) {
      std::promise<void> done;
      asio::post(relayIo, [&] { done.set_value(); });
      done.get_future().wait();
    }
  }

  struct Ends {
    Tcp::socket app;
    Tcp::socket peer;
  };
  asio::io_context relayIo;
  asio::io_context testIo;  // only for the test's blocking sockets
  // Keeps the relay thread up after the relays end, for Settle.
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(relayIo);
  PipePool pipes;
  BufferPool buffers;
  std::vector<Ends> ends;
  std::thread thread;
};

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31 + i / 4093);
  return s;
}

std::string readToEnd(Tcp::socket& s) {
  std::string got;
  char buf[65536];
  for (;;) {
    std::error_code ec;
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
    if (ec) return got;
  }
}

std::string readExactly(Tcp::socket& s, std::size_t n) {
  std::string got(n, '\0');
  std::error_code ec;
  asio::read(s, asio::buffer(got), ec);
  return ec ? "" : got;
}

// One side writes `bytes` and ends its direction while the other does the
// same; each reads the other's to the end. Returns "" when all came whole.
// `beforePeer` runs before the peer starts reading.
std::string exchangeWithHalfCloses(Rig::Ends& f, std::size_t bytes, const std::function<void()>& beforePeer = {}) {
  const std::string up = pattern(bytes, 'u'), down = pattern(bytes / 2 + 7, 'd');
  std::string gotUp, gotDown;
  std::thread app([&] {
    asio::write(f.app, asio::buffer(up));
    f.app.shutdown(Tcp::socket::shutdown_send);
    gotDown = readToEnd(f.app);
  });
  // The peer reads the whole uplink and its end before it answers: the
  // downlink crosses after the uplink has half-closed.
  if (beforePeer) beforePeer();
  gotUp = readToEnd(f.peer);
  asio::write(f.peer, asio::buffer(down));
  f.peer.shutdown(Tcp::socket::shutdown_send);
  app.join();
  if (gotUp != up) return "uplink: " + std::to_string(gotUp.size()) + " of " + std::to_string(up.size()) + " bytes, whole: " + (gotUp == up.substr(0, gotUp.size()) ? "prefix" : "changed");
  if (gotDown != down) return "downlink: " + std::to_string(gotDown.size()) + " of " + std::to_string(down.size()) + " bytes";
  return "";
}

bool pipesHere() { return KernelPipe::Open() != nullptr; }

TEST(Relay, CarriesBothWaysWholeAndHoldsNothingWhileIdle) {
  struct Case {
    const char* name;
    std::size_t pipeCeiling;
    bool inKernel;
  } cases[] = {{"splice pipes", 4, true}, {"no pipe to be had", 0, true}, {"user space", 4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(1, c.pipeCeiling, c.inKernel);
    auto& f = rig.ends[0];
    // A short exchange each way, then silence: the relay keeps nothing.
    for (int round = 0; round < 3; ++round) {
      asio::write(f.app, asio::buffer("ping", 4));
      EXPECT_EQ(readExactly(f.peer, 4), "ping");
      asio::write(f.peer, asio::buffer("pong!", 5));
      EXPECT_EQ(readExactly(f.app, 5), "pong!");
      rig.Settle();
      EXPECT_EQ(rig.buffers.Taken(), 0u) << "round " << round;
      EXPECT_EQ(rig.pipes.Taken(), 0u) << "round " << round;
    }
    EXPECT_EQ(exchangeWithHalfCloses(f, 8 << 20), "");
    rig.Settle();
    EXPECT_EQ(rig.buffers.Taken(), 0u);
    EXPECT_EQ(rig.pipes.Taken(), 0u);
    bool spliced = c.inKernel && c.pipeCeiling > 0 && pipesHere();
    EXPECT_EQ(rig.pipes.PeakTaken() > 0, spliced);
    EXPECT_EQ(rig.buffers.PeakTaken() > 0, !spliced);
  }
}

// Bounded by a deadline so that a fault fails the test instead of hanging it.
bool eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10); !cond();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Flow 0 holds the only pipe, full, while its peer does not read; the other
// flows meanwhile find none and copy through buffers.
TEST(Relay, FlowsBeyondThePipeCeilingCopyThroughBuffers) {
  if (!pipesHere()) GTEST_SKIP() << "no kernel copy on this system";
  Rig rig(4, 1, true);
  std::promise<void> othersDone;
  std::string stalled;
  std::thread first([&] {
    stalled = exchangeWithHalfCloses(rig.ends[0], 64 << 20, [&] { othersDone.get_future().wait(); });
  });
  EXPECT_TRUE(eventually([&] { return rig.pipes.Taken() == 1; }));
  for (std::size_t i = 1; i < rig.ends.size(); ++i) EXPECT_EQ(exchangeWithHalfCloses(rig.ends[i], 1 << 20), "") << "flow " << i;
  EXPECT_EQ(rig.pipes.Taken(), 1u);
  othersDone.set_value();
  first.join();
  EXPECT_EQ(stalled, "");
  EXPECT_EQ(rig.pipes.PeakTaken(), 1u);
  EXPECT_GT(rig.buffers.PeakTaken(), 0u);
}

}  // namespace
}  // namespace orv::engine
