#include "bridge/bridge.h"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/dev_env.h"
#include "base/environment.h"
#include "base/rawjson.h"
#include "bridge/http_probe.h"
#include "engine/engine.h"
#include "engine/host/host_network.h"
#include "engine/host/host_path.h"
#include "engine/host/host_state.h"
#include "engine/stats.h"

namespace orv::bridge {
namespace {

// Lock order: the host's own lock (the tunnel state's), then instanceMu.
// The bridge never calls back into its host.
std::mutex instanceMu;
std::shared_ptr<engine::Instance> instance;  // guarded by instanceMu

// Readers are the engine's dial tasks (many at once); writers replace it.
std::shared_mutex protectorMu;
std::shared_ptr<SocketProtector> protector;  // guarded by protectorMu

Error setTunFdVariable(int tunFd) {
  if (tunFd <= 0) {
    return UnsetEnv(engine::kTunFdEnv);
  }
  return SetEnv(engine::kTunFdEnv, std::to_string(tunFd));
}

std::int64_t counterValue(const engine::Stats& stats, std::string_view name) {
  return stats.Value(name).value_or(0);
}

}  // namespace

void SetSocketProtector(std::shared_ptr<SocketProtector> p) {
  std::unique_lock lock(protectorMu);
  protector = std::move(p);
}

void RegisterDialControl() { engine::SetDialControl(protectControl); }

void SetHealLog(std::function<void(const HealNote&)> log) {
  if (!log) return engine::SetHealObserver({});
  engine::SetHealObserver([log = std::move(log)](const engine::HealReport& r) {
    log(HealNote{r.resumed, r.path, r.closed, r.problem});
  });
}

void UseDevSleepClock() {
  auto file = DevOverride("ORVANTA_DEV_SLEEP_FILE");
  if (!file) return;
  engine::SetSleepClock([path = *file] {
    double extra = 0;
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
      if (std::fscanf(f, "%lf", &extra) != 1) extra = 0;
      std::fclose(f);
    }
    return engine::SystemSleptTime() +
           std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(extra));
  });
}

void NoteResume() {
  std::shared_ptr<engine::Instance> inst;
  {
    std::lock_guard lock(instanceMu);
    inst = instance;
  }
  if (inst) inst->NoteResume();
}

Error protectControl(std::string_view /*network*/, std::string_view /*address*/, int fd) {
  std::shared_ptr<SocketProtector> p;
  {
    std::shared_lock lock(protectorMu);
    p = protector;
  }
  if (!p) return {};
  if (!p->Protect(static_cast<std::int32_t>(fd))) return Error::New("protect socket failed");
  return {};
}

Prepared::Prepared(std::unique_ptr<engine::Instance> inst) : inst_(std::move(inst)) {}
Prepared::Prepared(Prepared&&) noexcept = default;
Prepared& Prepared::operator=(Prepared&&) noexcept = default;
Prepared::~Prepared() = default;

Result<Prepared> Prepare(std::string_view config, const Context& ctx) {
  auto loaded = engine::LoadConfig(config, ctx);
  if (!loaded) return loaded.error();
  auto created = engine::Instance::Create(std::move(*loaded), ctx);
  if (!created) return created.error();
  return Prepared(std::move(*created));
}

Error Launch(Prepared prepared, int tunFd) {
  std::lock_guard lock(instanceMu);
  if (instance) return Error::New("already running");
  if (Error err = setTunFdVariable(tunFd)) return err;
  std::shared_ptr<engine::Instance> inst = std::move(prepared.inst_);
  if (Error err = inst->Start()) {
    if (engine::KillSwitchHeld()) inst->CloseKeepingBlock();
    else inst->Close();
    return err;
  }
  instance = std::move(inst);
  // The new tunnel is in (behind its own block, when it has one).
  (void)engine::ReleaseKillSwitch();
  return {};
}

Error Start(std::string_view config, int tunFd) {
  {
    std::lock_guard lock(instanceMu);
    if (instance) return Error::New("already running");
  }
  auto prepared = Prepare(config, Context());
  if (!prepared) return prepared.error();
  return Launch(std::move(*prepared), tunFd);
}

namespace {

Error closeInstance(bool keepBlock) {
  std::lock_guard lock(instanceMu);
  if (!instance) return {};
  Error err = keepBlock ? instance->CloseKeepingBlock() : instance->Close();
  instance.reset();
  UnsetEnv(engine::kTunFdEnv);
  return err;
}

}  // namespace

Error Stop() {
  Error err = closeInstance(false);
  Error released = engine::ReleaseKillSwitch();
  return err ? err : released;
}

Error StopKeepingBlock() { return closeInstance(true); }

bool BlockHeld() { return engine::KillSwitchHeld(); }

bool IsRunning() {
  std::lock_guard lock(instanceMu);
  return instance && instance->IsRunning();
}

std::string QueryStats() {
  std::shared_ptr<engine::Instance> inst;
  {
    std::lock_guard lock(instanceMu);
    inst = instance;
  }
  std::int64_t down = 0;
  std::int64_t up = 0;
  if (inst && inst->stats()) {
    up = counterValue(*inst->stats(), "outbound>>>proxy>>>traffic>>>uplink");
    down = counterValue(*inst->stats(), "outbound>>>proxy>>>traffic>>>downlink");
  }
  return "{\"downlink\":" + std::to_string(down) + ",\"uplink\":" + std::to_string(up) + "}";
}

std::int64_t MeasureDelay(std::string_view outbound, std::string_view url, std::int64_t limitMs) {
  if (rawjson::Validate(outbound) || rawjson::KindOf(outbound) != rawjson::Kind::Object) return -1;
  auto target = ParseProbeUrl(url);
  if (!target) return -1;
  std::string doc = "{\"log\":{\"loglevel\":\"none\"},\"outbounds\":[";
  doc += outbound;
  doc += "]}";
  auto loaded = engine::LoadConfig(doc);
  if (!loaded) return -1;
  auto created = engine::Instance::Create(std::move(*loaded));
  if (!created) return -1;
  std::unique_ptr<engine::Instance> probe = std::move(*created);
  if (probe->Start()) {
    probe->Close();
    return -1;
  }
  std::int64_t result = -1;
  auto client = ProbeClient::Make(*target);
  if (client) {
    Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(limitMs));
    auto dial = [&probe](const Context& c, const std::string& address) {
      return probe->Dial(c, "tcp:" + address);
    };
    auto started = Clock::now();
    auto status = (*client)->Get(ctx, dial);
    if (status && *status < 400) {
      result = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    }
  }
  probe->Close();
  return result;
}

std::string Version() {
  auto v = engine::Version();
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

std::string EngineName() { return engine::Name(); }

void SetAssetDir(const std::string& dir) { SetEnv(engine::kAssetDirEnv, dir); }

Result<std::vector<std::string>> RemoveHostLeftovers() { return engine::RemoveHostLeftovers(); }

Error RemoveKeptBlock() { return engine::RemoveKeptBlock(); }
std::string DescribeHost(const std::string& adapter) { return engine::DescribeHostState(adapter); }

}  // namespace orv::bridge
