#include "fake_service_manager.h"

namespace orv::test {
namespace {

using platform::ServiceState;

class FakeService : public platform::Service {
 public:
  FakeService(FakeMachine& m, std::string name) : m_(m), name_(std::move(name)) {}

  Result<platform::ServiceConfig> Config() override {
    if (m_.fail.read_config) return m_.fail.read_config;
    return rec().config;
  }
  Error ChangeConfig(const platform::ServiceConfig& c) override {
    if (m_.fail.change_config) return m_.fail.change_config;
    rec().config = c;
    ++rec().config_changes;
    return {};
  }
  Error SetAccessList(const platform::AccessList& list) override {
    if (m_.fail.set_access) return m_.fail.set_access;
    rec().access = list;
    ++rec().access_sets;
    return {};
  }
  Error SetRecovery(const platform::RecoveryPolicy& p) override {
    if (m_.fail.set_recovery) return m_.fail.set_recovery;
    rec().recovery = p;
    ++rec().recovery_sets;
    return {};
  }
  Error Start() override {
    if (m_.fail.start) return m_.fail.start;
    ++rec().starts;
    rec().state = ServiceState::Running;
    return {};
  }
  Error Stop() override {
    ++rec().stops;
    if (!rec().ignores_stop) rec().state = ServiceState::StopPending;
    return {};
  }
  Result<ServiceState> Query() override {
    if (m_.fail.query) return m_.fail.query;
    auto& r = rec();
    ++r.queries;
    if (r.state == ServiceState::StopPending && r.queries_until_stopped-- <= 0) r.state = ServiceState::Stopped;
    return r.state;
  }
  Error Delete() override {
    if (m_.fail.remove) return m_.fail.remove;
    m_.services.erase(name_);
    return {};
  }

 private:
  FakeServiceRecord& rec() { return m_.services.at(name_); }
  FakeMachine& m_;
  std::string name_;
};

class FakeManager : public platform::ServiceManager {
 public:
  explicit FakeManager(FakeMachine& m) : m_(m) {}

  Result<std::unique_ptr<platform::Service>> Open(std::string_view name) override {
    if (!m_.services.count(std::string(name))) {
      return Error::New("The specified service does not exist as an installed service.");
    }
    return std::unique_ptr<platform::Service>(new FakeService(m_, std::string(name)));
  }

  Result<std::unique_ptr<platform::Service>> Create(std::string_view name,
                                                    const platform::ServiceConfig& config) override {
    if (m_.fail.create) return m_.fail.create;
    m_.services[std::string(name)].config = config;
    return std::unique_ptr<platform::Service>(new FakeService(m_, std::string(name)));
  }

 private:
  FakeMachine& m_;
};

}  // namespace

Result<std::unique_ptr<platform::ServiceManager>> FakeMachine::Connect() {
  if (!admin) return Error::New("Access is denied.");
  return std::unique_ptr<platform::ServiceManager>(new FakeManager(*this));
}

FakeServiceRecord& FakeMachine::Install(const std::string& name, platform::ServiceState state) {
  auto& r = services[name];
  r.config = {"/old/service", "old name", "old description", platform::StartType::Manual};
  r.state = state;
  return r;
}

}  // namespace orv::test
