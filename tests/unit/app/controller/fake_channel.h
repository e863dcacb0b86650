// A stand-in service on a real socket: speaks the control channel's line
// protocol (one request line in, one response line out), answers through a
// function of the test's, and counts how many requests it holds at once. For
// behaviour a real service cannot be made to show on demand (slow or failing
// measurements, counters of the test's choosing).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/records.h"
#include "platform/pipe.h"

namespace orv::test {

class FakeChannel {
 public:
  using Handler = std::function<ipc::Response(const ipc::Request&)>;

  // Listens at `path` at once; `handler` runs on each connection's own thread.
  FakeChannel(std::string path, Handler handler);
  ~FakeChannel();  // closes the listener and waits for every connection
  FakeChannel(const FakeChannel&) = delete;
  FakeChannel& operator=(const FakeChannel&) = delete;

  // Requests seen so far, in arrival order.
  std::vector<ipc::Request> requests();
  int requestCount(const std::string& op);
  // The most requests handled at the same moment.
  int maxInFlight() const { return maxInFlight_.load(); }

 private:
  void serve();
  void handle(std::unique_ptr<platform::PipeConn> conn);

  const Handler handler_;
  std::unique_ptr<platform::PipeListener> listener_;
  std::thread acceptor_;
  std::atomic<int> inFlight_{0};
  std::atomic<int> maxInFlight_{0};

  // Guards requests_ and connections_; a leaf lock.
  std::mutex mu_;
  std::vector<ipc::Request> requests_;
  std::vector<std::thread> connections_;
};

}  // namespace orv::test
