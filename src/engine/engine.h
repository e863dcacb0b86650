// Our own proxy engine: loads a configuration document into typed structures,
// runs it as an instance (TUN inbound, outbounds, routing, counters) and opens
// connections through an instance. Everything at this edge returns values; the
// engine's Asio work stays behind it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orv::engine {

struct Config;  // config.h
class Stats;    // stats.h

struct VersionNumbers {
  int major = 0;
  int minor = 0;
  int patch = 0;
};
VersionNumbers Version();
std::string Name();  // "Orvanta Core"

// Read when an instance is created and started: the folder holding the data
// files that routing rules name (geoip.dat, geosite.dat), and a
// TUN descriptor handed over by the host (the engine then creates no adapter).
inline constexpr char kAssetDirEnv[] = "ORVANTA_ENGINE_ASSET_DIR";
inline constexpr char kTunFdEnv[] = "ORVANTA_ENGINE_TUN_FD";

// Called for every outgoing socket before it connects, with the network
// ("tcp"/"udp"), the address it is about to connect to and the raw descriptor.
// An error aborts that connection. Process-wide; empty = no hook.
using DialControl = std::function<Error(std::string_view network, std::string_view address, int fd)>;
void SetDialControl(DialControl hook);

// What a running tunnel did when it healed: after the host's default path
// changed (the default route or its interface, beneath our adapter) or the
// machine woke from sleep, its sockets were kept on the new path, the nodes'
// names looked up again and the connections to the nodes ended, so apps
// reconnect at once. The kill switch's block is never touched by a heal.
struct HealReport {
  bool resumed = false;    // after a sleep (else: the path changed)
  std::string path;        // the host's path now, as text
  std::size_t closed = 0;  // node connections ended
  std::string problem;     // what could not be done, empty when all was
};
// Called on the watcher's thread after every heal. Process-wide; empty =
// nobody is told.
using HealObserver = std::function<void(const HealReport&)>;
void SetHealObserver(HealObserver observer);
// How long the machine has slept since boot, read on a timer by a running
// tunnel to notice a resume. Process-wide, read when a tunnel starts; empty =
// the system's (CLOCK_BOOTTIME less CLOCK_MONOTONIC on Linux).
using SleepClock = std::function<std::chrono::nanoseconds()>;
void SetSleepClock(SleepClock clock);

// Parses and checks a document. Errors name what the engine cannot use; the
// context's error once `ctx` ends (checking a large document takes a while).
Result<std::shared_ptr<const Config>> LoadConfig(std::string_view json, const Context& ctx = Context());

// A connection opened through an instance: one end of a local stream socket
// pair whose other end the engine relays to the routed outbound. Blocking or
// non-blocking I/O on it is the caller's choice; closing it ends the relay.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(Connection&& o) noexcept : fd_(o.release()) {}
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();
  int fd() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

class Instance {
 public:
  // Builds the outbounds, router and counters; nothing runs and nothing is
  // opened yet. Reading the named lists can take a while: it stops with the
  // context's error once `ctx` ends.
  static Result<std::unique_ptr<Instance>> Create(std::shared_ptr<const Config> config,
                                                  const Context& ctx = Context());
  ~Instance();  // closes

  // Opens the log, creates the TUN adapter (if the document has a tun inbound)
  // and starts the worker thread. After a failure Close must still be called.
  Error Start();
  // Stops all work, closes every connection and removes the adapter.
  // Idempotent; reports the first failure met while closing.
  Error Close();
  // Close, but the kill switch's block (when this instance raised one) stays
  // in place, held by the process until the next instance's block replaces
  // it or the host releases it: the host is never open while a tunnel is
  // replaced, nor after a start that failed.
  Error CloseKeepingBlock();
  bool IsRunning() const;
  // The machine woke from sleep (a resume its host was told of): the tunnel
  // heals once the notices that follow have settled. Nothing without a
  // tunnel.
  void NoteResume();

  // The counters, or nullptr when the document has no "stats" member.
  const Stats* stats() const;

  // Opens a connection to `destination` ("tcp:host:port", an IPv6 host in
  // brackets) through the outbound that routing picks. Returns once the
  // outbound connection is established; blocks no longer than `ctx` allows.
  Result<Connection> Dial(const Context& ctx, std::string_view destination);

  // Opens a datagram flow to `destination` ("udp:host:port") through the
  // routed outbound: one end of a local SOCK_SEQPACKET pair, where each send
  // is one datagram out and each receive one datagram back (empty datagrams
  // cannot be carried). Closing it ends the flow.
  Result<Connection> DialPacket(const Context& ctx, std::string_view destination);

  // Answers one DNS query (a DNS message, no length prefix) the way the
  // document's first dns outbound does; an error when it has none or no
  // server answered.
  Result<std::string> ExchangeDns(const Context& ctx, std::string_view query);

  struct Impl;

 private:
  explicit Instance(std::unique_ptr<Impl> impl);
  Result<Connection> dial(const Context& ctx, std::string_view destination, unsigned network);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::engine
