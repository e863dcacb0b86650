/*
 * Accepts connections on one thread and serves each on its own, so several requests can be in
 * flight together. A connection carries one request, which is parsed, recorded under mu_, given to
 * the test's handler and answered. A line that cannot be read or parsed ends the connection
 * unrecorded and unanswered.
 */
#include "unit/app/controller/fake_channel.h"

#include <stdexcept>

#include "ipc/line_reader.h"

namespace orv::test {

FakeChannel::FakeChannel(std::string path, Handler handler) : handler_(std::move(handler)) {
  auto l = platform::ListenPipe(path);
  if (!l) throw std::runtime_error("listen " + path + ": " + l.error().message());
  listener_ = std::move(*l);
  acceptor_ = std::thread([this] { serve(); });
}

FakeChannel::~FakeChannel() {
  // Makes the pending Accept fail, which ends serve() and lets the join below return.
  listener_->Close();
  acceptor_.join();  // no connection comes after this
  // Joined without mu_: a connection still running takes it to record its request.
  std::vector<std::thread> connections;
  {
    std::lock_guard lk(mu_);
    connections.swap(connections_);
  }
  for (std::thread& t : connections) t.join();
}

void FakeChannel::serve() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) return;
    std::lock_guard lk(mu_);
    connections_.emplace_back([this, c = std::move(*conn)]() mutable { handle(std::move(c)); });
  }
}

void FakeChannel::handle(std::unique_ptr<platform::PipeConn> conn) {
  // A client that neither sends nor hangs up cannot keep the channel from closing.
  conn->SetDeadline(Clock::now() + std::chrono::seconds(60));
  auto line = ipc::ReadLine(*conn, 65536);
  if (!line) return;
  auto request = ipc::ParseRequest(*line);
  if (!request) return;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(*request);
  }
  int now = ++inFlight_;
  // Raises the maximum without a lock. A failed exchange reloads `seen`: with now = 3 and another
  // thread storing 4 first, the loop stops and 4 stays.
  for (int seen = maxInFlight_.load(); now > seen && !maxInFlight_.compare_exchange_weak(seen, now);) {
  }
  ipc::Response response = handler_(*request);
  // Counted down before the answer is written, or a client's next request could overlap this one
  // in the count.
  --inFlight_;
  (void)conn->Write(ipc::Encode(response) + "\n");
}

std::vector<ipc::Request> FakeChannel::requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

int FakeChannel::requestCount(const std::string& op) {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const ipc::Request& r : requests_) n += r.op == op;
  return n;
}

}  // namespace orv::test
