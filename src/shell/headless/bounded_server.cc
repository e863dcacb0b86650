#include "shell/headless/bounded_server.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "shell/headless/socket_io.h"

namespace orv::shell {
namespace {

using Clock = std::chrono::steady_clock;

// The connection the current worker serves; set for the life of the worker's job.
thread_local BoundedServer::Connection* current = nullptr;
thread_local std::mutex* current_mu = nullptr;

int millis(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

// Whether a whole request head already waits in the socket, not yet read by its
// worker: that connection is about to be answered, whatever its age.
bool headWaiting(socket_t sock) {
  char head[4096];
  size_t n = sockio::Peek(sock, head, sizeof head);
  return std::string_view(head, n).find("\r\n\r\n") != std::string_view::npos;
}

}  // namespace

// Evicts before queueing when every worker is busy, so the new connection gets one.
class BoundedServer::Pool : public httplib::ThreadPool {
 public:
  Pool(BoundedServer& server, std::size_t n) : httplib::ThreadPool(n), server_(server) {}
  void enqueue(std::function<void()> fn) override {
    server_.evictOne();
    httplib::ThreadPool::enqueue(std::move(fn));
  }

 private:
  BoundedServer& server_;
};

// httplib's socket stream with the connection's head-time deadline on every wait.
class BoundedServer::Stream : public httplib::Stream {
 public:
  Stream(Connection& c, std::chrono::milliseconds head_time, int read_ms, int write_ms)
      : c_(c), head_time_(head_time), read_ms_(read_ms), write_ms_(write_ms) {}

  bool is_readable() const override {
    int wait = read_ms_;
    if (!c_.answering) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c_.since + head_time_ - Clock::now());
      if (left.count() <= 0) return false;
      wait = std::min(wait, static_cast<int>(left.count()));
    }
    return sockio::Wait(c_.sock, false, wait) > 0;
  }
  bool is_writable() const override { return sockio::Wait(c_.sock, true, write_ms_) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (!is_readable()) return -1;
      ssize_t n = sockio::Recv(c_.sock, buf_, sizeof(buf_));
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buf_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return sockio::Send(c_.sock, ptr, size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { sockio::Address(c_.sock, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { sockio::Address(c_.sock, false, ip, port); }
  socket_t socket() const override { return c_.sock; }

  // Whether buffered bytes of a next request are waiting (no wait needed).
  bool buffered() const { return begin_ != end_; }

 private:
  Connection& c_;
  const std::chrono::milliseconds head_time_;
  const int read_ms_, write_ms_;
  char buf_[4096];
  size_t begin_ = 0, end_ = 0;
};

BoundedServer::BoundedServer(Limits limits) : limits_(limits) {
  new_task_queue = [this] { return new Pool(*this, limits_.connections); };
}

void BoundedServer::Answering(bool trusted) {
  if (!current) return;
  std::lock_guard lock(*current_mu);
  current->answering = true;
  current->trusted = current->trusted || trusted;
}

void BoundedServer::WidenBacklog() { sockio::Relisten(svr_sock_, static_cast<int>(limits_.connections)); }

void BoundedServer::Stop() {
  stop();
  std::lock_guard lock(mu_);
  stopped_ = true;  // a connection accepted just before joins open_ ending
  for (Connection& c : open_) {
    if (!c.evicted) ++evicted_;
    c.evicted = true;
    sockio::Shutdown(c.sock);
  }
}

void BoundedServer::evictOne() {
  std::lock_guard lock(mu_);
  // Connections that hold or wait for a worker, the evicted (leaving) not counted.
  if (open_.size() - evicted_ + ++pending_ <= limits_.connections) return;
  Connection* victim = nullptr;
  for (Connection& c : open_) {  // oldest first: the first stranger, else the first waiting
    // After a burst of evictions the oldest left may be the page's own new
    // connection, its request sent and not read yet: never that one.
    // A stranger being answered counts as waiting: one reading a page file a
    // byte at a time would otherwise hold its worker for as long as it liked.
    if ((c.answering && c.trusted) || c.evicted || headWaiting(c.sock)) continue;
    if (!c.trusted) {
      victim = &c;
      break;
    }
    if (!victim) victim = &c;
  }
  if (!victim) return;  // every worker is answering: the new one waits its turn
  victim->evicted = true;
  ++evicted_;
  sockio::Shutdown(victim->sock);  // its worker wakes, ends it and takes the next
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  std::list<Connection>::iterator it;
  {
    std::lock_guard lock(mu_);
    it = open_.insert(open_.end(), Connection{sock, Clock::now()});
    --pending_;
    if (stopped_) {
      it->evicted = true;
      ++evicted_;
    }
  }
  Connection& c = *it;
  current = &c;
  current_mu = &mu_;
  Stream strm(c, limits_.head_time, millis(read_timeout_sec_, read_timeout_usec_),
              millis(write_timeout_sec_, write_timeout_usec_));
  bool ok = is_running() && !c.evicted;
  for (size_t left = keep_alive_max_count_; ok && left > 0; --left) {
    if (!strm.buffered() && !strm.is_readable()) break;  // gone, or idle past its time
    bool closed = false;
    ok = process_request(strm, left == 1, closed, [](httplib::Request&) {});
    if (closed) break;
    std::lock_guard lock(mu_);
    c.answering = false;
    c.since = Clock::now();
    ok = ok && !c.evicted;
  }
  current = nullptr;
  {
    std::lock_guard lock(mu_);
    if (c.evicted) --evicted_;
    open_.erase(it);
  }
  sockio::Shutdown(sock);
  sockio::Close(sock);
  return ok;
}

}  // namespace orv::shell
