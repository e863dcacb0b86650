// The virtual adapter of the tun inbound. Open creates it with the settings'
// name, sets its MTU and addresses and brings it up; the destructor removes
// it. A descriptor handed over by the host (where the system has adapter
// descriptors) is used as it is and left open for the host.
//
// A Linux adapter made here takes segmentation and checksum offload: the
// kernel hands over TCP segments of up to 64 KiB with their checksums left to
// finish, and takes them back so, which divides the packets the engine reads
// and writes by up to forty at MTU 1500.
#pragma once

#include <memory>
#include <string>

#include <asio.hpp>

#include "base/error.h"
#include "engine/config/config.h"
#include "engine/tun/packet_port.h"

namespace orv::engine {

class TunDevice {
 public:
  static Result<std::unique_ptr<TunDevice>> Open(const TunConfig& config);
  static Result<std::unique_ptr<TunDevice>> Adopt(int fd, std::string name);
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  const std::string& name() const { return name_; }
  // The adapter's packets, read and written on `ex`; the port must go
  // before the device.
  Result<std::unique_ptr<PacketPort>> Port(const asio::any_io_executor& ex);
  // The adapter's descriptor where adapters are descriptors; -1 elsewhere.
  int fd() const;
  // What Open left out and the log should say (empty: nothing).
  const std::string& notice() const { return notice_; }

  struct State;  // each system's adapter

 private:
  TunDevice(std::unique_ptr<State> state, std::string name);
  std::unique_ptr<State> state_;
  std::string name_;
  std::string notice_;
};

}  // namespace orv::engine
