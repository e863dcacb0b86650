#include <unistd.h>

#include <atomic>

#include "engine/config.h"
#include "engine/engine.h"
#include "engine/stats.h"

namespace orv::engine {

VersionNumbers Version() { return {0, 1, 0}; }
std::string Name() { return "Orvanta Core"; }
void SetDialControl(DialControl) {}

Result<std::shared_ptr<const Config>> LoadConfig(std::string_view json) {
  auto c = std::make_shared<Config>();
  c->raw = std::string(json);
  return std::shared_ptr<const Config>(c);
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}
Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

struct Instance::Impl {
  std::atomic<bool> running{false};
};
Instance::Instance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Instance::~Instance() = default;
Result<std::unique_ptr<Instance>> Instance::Create(std::shared_ptr<const Config>) {
  return std::unique_ptr<Instance>(new Instance(std::make_unique<Impl>()));
}
Error Instance::Start() {
  impl_->running = true;
  return {};
}
Error Instance::Close() {
  impl_->running = false;
  return {};
}
bool Instance::IsRunning() const { return impl_->running; }
const Stats* Instance::stats() const { return nullptr; }
Result<Connection> Instance::Dial(const Context&, std::string_view) {
  return Error::New("engine: dialing is not available yet");
}

}  // namespace orv::engine
