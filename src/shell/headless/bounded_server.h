// The headless listener's server: cpp-httplib with a bound on what a connection may
// hold. Any local user can connect to 127.0.0.1, and httplib's own timeout is per
// read, so a client sending its request a byte at a time kept a worker as long as it
// liked: 16 of them took every worker and the page's polls waited. Here
//  - every open connection has a worker of its own, at most `connections` at once;
//    when all are taken, a new connection closes the one that has waited longest
//    for its next request, preferring those that never carried the page's session
//    (so a flood of strangers evicts itself, not the page's kept-alive connections),
//    and never one whose whole request head already waits to be read;
//  - a request's head must arrive whole within `head_time` of the connection's
//    start or of its previous answer (an idle kept-alive connection ends then too);
//  - once a handler runs (Answering), that clock stops until the answer is written:
//    a body's reads and the answer's writes have httplib's per-call timeouts; a
//    stranger being answered may still be the one a newcomer closes.
// Stop also ends the open connections, so a quit does not wait for idle ones.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>

namespace orv::shell {

class BoundedServer : public httplib::Server {
 public:
  struct Limits {
    std::size_t connections = 64;
    std::chrono::milliseconds head_time{5000};
  };
  explicit BoundedServer(Limits limits);

  // From a handler, on the connection's own worker: this request is being answered;
  // `trusted`: it carried the page's session.
  static void Answering(bool trusted);

  // After a bind: room for as many waiting handshakes as connections, so a flood of
  // connects does not leave the page's SYN retried for seconds (httplib listens with 5).
  void WidenBacklog();
  void Stop();

  // The connection as its worker and the evicting enqueue see it.
  struct Connection {
    socket_t sock;
    std::chrono::steady_clock::time_point since;  // start, or end of the last answer
    bool answering = false;
    bool trusted = false;
    bool evicted = false;
  };

 private:
  class Pool;
  class Stream;

  bool process_and_close_socket(socket_t sock) override;
  // Makes room when every worker is taken: ends the best victim, if any.
  void evictOne();

  const Limits limits_;
  std::mutex mu_;  // guards open_ and every Connection's fields; a leaf lock
  std::list<Connection> open_;  // oldest first
  std::size_t evicted_ = 0;     // of open_, those told to end
  std::size_t pending_ = 0;     // accepted, waiting for a worker
  bool stopped_ = false;        // Stop ran: connections that join open_ end at once
};

}  // namespace orv::shell
