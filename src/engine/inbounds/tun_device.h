// The virtual adapter of the tun inbound. Open creates it with the settings'
// name, sets its MTU and addresses and brings it up; the destructor removes
// it (a kernel TUN device lives as long as its descriptor). A descriptor
// handed over by the host is used as it is and left open for the host.
//
// An adapter made here takes segmentation and checksum offload: the kernel
// hands over TCP segments of up to 64 KiB with their checksums left to
// finish, and takes them back so, which divides the packets the engine
// reads and writes by up to forty at MTU 1500.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "engine/config.h"

namespace orv::engine {

class TunDevice {
 public:
  static Result<std::unique_ptr<TunDevice>> Open(const TunConfig& config);
  static std::unique_ptr<TunDevice> Adopt(int fd, std::string name);
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // Whether each packet on the descriptor comes and goes after the kernel's
  // offload description (packet_port.h).
  bool offloadHeader() const { return offloadHeader_; }

 private:
  TunDevice(int fd, std::string name, bool owned, bool offloadHeader)
      : fd_(fd), name_(std::move(name)), owned_(owned), offloadHeader_(offloadHeader) {}
  int fd_;
  std::string name_;
  bool owned_;
  bool offloadHeader_;
};

}  // namespace orv::engine
