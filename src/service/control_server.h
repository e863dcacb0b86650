// The service's end of the control channel: accepts connections, reads one
// request line from each, carries it out and writes one response line.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "ipc/records.h"
#include "platform/pipe.h"
#include "service/tunnel_state.h"

namespace orv::service {

// Caps far above what the app sends (one configuration document, a handful of
// parallel probes), so a misbehaving client cannot exhaust the service.
inline constexpr std::size_t kMaxRequestLine = 16 << 20;
inline constexpr int kMaxConnections = 256;

class controlServer {
 public:
  explicit controlServer(tunnelState& tunnel) : tunnel_(tunnel) {}

  // The accept loop; returns once the listener is closed. Each connection is
  // served on a thread of its own; past kMaxConnections the loop waits for one
  // to finish, and new clients wait in the listen queue.
  void serve(platform::PipeListener& listener);

  // Serves one connection from first byte to close (90 s in all).
  void handle(platform::PipeConn& conn);

  // Carries out one operation; the answer's error, status and delay.
  ipc::Response dispatch(std::string_view op, std::string_view config, std::string_view outbound,
                         std::string_view url, std::int32_t timeoutMs);

 private:
  void acquireSlot();
  void releaseSlot();

  tunnelState& tunnel_;
  std::mutex mu_;  // guards active_; taken alone
  std::condition_variable slotFreed_;
  int active_ = 0;
};

}  // namespace orv::service
