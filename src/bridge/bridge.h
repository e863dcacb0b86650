// The only code that talks to the engine. Keeps at most one engine instance,
// starts and stops it, reads its traffic counters, measures latency through a
// temporary engine, and offers the socket-protection hook. Knows nothing of the
// control channel or the service, so another host program can use it as is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orv::engine {
class Instance;
}

namespace orv::bridge {

// A host that runs its own tunnel exempts the engine's sockets from it.
class SocketProtector {
 public:
  virtual ~SocketProtector() = default;
  // True when the host accepted the socket.
  virtual bool Protect(std::int32_t fd) = 0;
};

// Installs (or, with nullptr, removes) the protector. Nothing installs one in
// the service.
void SetSocketProtector(std::shared_ptr<SocketProtector> p);

// Registers protectControl with the engine; call once at program start.
void RegisterDialControl();

// Starts the one engine instance from a configuration document. tunFd <= 0 lets
// the engine create its own adapter. Error "already running" when one exists.
// Prepare then Launch.
Error Start(std::string_view config, int tunFd);

// An engine loaded and built from a document, not yet running.
class Prepared {
 public:
  explicit Prepared(std::unique_ptr<engine::Instance> inst);
  Prepared(Prepared&&) noexcept;
  Prepared& operator=(Prepared&&) noexcept;
  ~Prepared();  // closes an engine that was never launched

 private:
  friend Error Launch(Prepared prepared, int tunFd);
  std::unique_ptr<engine::Instance> inst_;
};

// The slow half of Start (checking the document, reading the named lists),
// taking no lock, so a host can keep answering while it runs; ends early with
// the context's error once `ctx` ends.
Result<Prepared> Prepare(std::string_view config, const Context& ctx);
// The quick half under the bridge's lock: opens the adapter and makes the
// engine the one instance. Error "already running" when one exists. A block
// held from before goes once the new tunnel is in (its own block, when it has
// one, took its place first); after a failure it stays, and the failed
// tunnel's own block stays held in its place.
Error Launch(Prepared prepared, int tunFd);
// The user's disconnect: closes the instance if there is one and lifts a
// kill-switch block held since a replaced, failed or killed tunnel; returns
// the first error.
Error Stop();
// Closes the instance if there is one, keeping its kill switch's block in
// place until the next Launch's tunnel is in (see Launch) or Stop.
Error StopKeepingBlock();
// True while a block outlives its tunnel (StopKeepingBlock, a failed Launch
// after one, or a killed run's left by RemoveHostLeftovers).
bool BlockHeld();
bool IsRunning();
// {"downlink":N,"uplink":N} of the outbound tagged "proxy"; zeros when unknown.
// Caller must keep Start/Stop out while it runs (the tunnel state's lock does).
std::string QueryStats();
// Milliseconds from opening the connection through `outbound` to the response
// head of a GET of `url`, or -1 on any failure or a status of 400 or above.
std::int64_t MeasureDelay(std::string_view outbound, std::string_view url, std::int64_t limitMs);
// The engine's three version numbers joined by points.
std::string Version();
// The engine's name, for the service's start-up lines.
std::string EngineName();
// Tells the engine where its data files are.
void SetAssetDir(const std::string& dir);
// Removes what an engine that did not end cleanly left in the host's network
// (routes, policy rules), its kill switch replaced by a held block (see
// BlockHeld); one line per thing done.
Result<std::vector<std::string>> RemoveHostLeftovers();
// Lifts the block RemoveHostLeftovers may keep from a run that crashed while
// its kill switch was on (the user's disconnect, uninstall).
Error RemoveKeptBlock();
// What the tunnel holds in the host's network now (the adapter `adapter`, our
// routes, rules and firewall entries), as text for a problem report. Only reads.
std::string DescribeHost(const std::string& adapter);

// What the running tunnel did when it healed by itself, after the host's
// network changed or the machine woke (see the engine's HealReport).
struct HealNote {
  bool resumed = false;    // after a sleep; else the host's path changed
  std::string path;        // the host's path now
  std::size_t closed = 0;  // node connections ended
  std::string problem;     // what could not be done, empty when all was
};
// Every heal is handed to `log` (on the engine's watcher thread); call once
// at program start.
void SetHealLog(std::function<void(const HealNote&)> log);
// The machine woke from sleep (the service manager's power event): the
// running tunnel heals once the network has settled. Nothing without one.
void NoteResume();

// Dev builds: with ORVANTA_DEV_SLEEP_FILE set, the seconds written in that
// file are added to the machine's sleep clock, so a test or benchmark can
// make the running tunnel see a resume. Release builds ignore it. Call once
// at program start, before a tunnel starts.
void UseDevSleepClock();

// The dial-control hook (exposed for tests): consults the installed protector.
Error protectControl(std::string_view network, std::string_view address, int fd);

}  // namespace orv::bridge
