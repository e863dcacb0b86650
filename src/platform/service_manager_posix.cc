// Services as systemd units. A service "Orvanta" is the unit orvanta.service in
// the unit folder; its recovery actions are the drop-in
// orvanta.service.d/recovery.conf; its access list is the polkit rule
// 50-orvanta.rules. Service state comes from and goes to systemd via systemctl.
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/durable_file.h"
#include "platform/polkit_rule_posix.h"
#include "platform/run_command.h"
#include "platform/systemd_manager_posix.h"
#include "platform/systemd_unit_posix.h"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

// systemctl waits for its job; starting a simple unit takes moments, so this
// only guards against a hung systemd.
constexpr auto kCommandLimit = std::chrono::seconds(60);

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ErrnoError(errno, "open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return ErrnoError(EIO, "read " + path);
  return ss.str();
}

// Whole-file replacement: a reader sees the old file or the new one, never half.
Error writeFile(const std::string& path, std::string_view text) {
  std::string tmp = path + ".tmp";
  Error err = WriteFileSynced(tmp, text, 0644);
  if (!err) err = RenameReplacing(tmp, path);
  if (err) ::unlink(tmp.c_str());
  return err;
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError(errno, "remove " + path);
  return {};
}

bool groupExists(const std::string& name) {
  group gr{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  return ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

class SystemdService : public Service {
 public:
  SystemdService(SystemdPaths paths, std::string unit) : paths_(std::move(paths)), unit_(std::move(unit)) {}

  Result<ServiceConfig> Config() override {
    auto text = readFile(unitPath());
    if (!text) return text.error();
    return systemd::ReadUnit(*text);
  }

  Error ChangeConfig(const ServiceConfig& config) override {
    auto text = readFile(unitPath());
    if (!text) return text.error();
    auto edited = systemd::EditUnit(*text, config);
    if (!edited) return edited.error();
    if (Error err = writeFile(unitPath(), *edited)) return err;
    return loadUnit(config.start_type);
  }

  // Makes systemd read the unit file again and sets whether it starts at boot.
  Error loadUnit(StartType start_type) {
    if (Error err = systemctl({"daemon-reload"})) return err;
    return systemctl({start_type == StartType::Automatic ? "enable" : "disable", unit_});
  }

  Error SetAccessList(const AccessList& list) override {
    auto rule = polkit::RenderRule(unit_, paths_.access_group, list);
    if (!rule) return rule.error();
    if (rule->empty()) return removeFile(rulePath());
    if (!groupExists(paths_.access_group)) {
      auto made = RunChecked({paths_.groupadd, "--system", paths_.access_group}, limit());
      if (!made) return made.error();
    }
    return writeFile(rulePath(), *rule);
  }

  Error SetRecovery(const RecoveryPolicy& policy) override {
    std::error_code ec;
    fs::create_directories(dropInDir(), ec);
    if (ec) return Error::New("create " + dropInDir() + ": " + ec.message());
    if (Error err = writeFile(recoveryPath(), systemd::RenderRecovery(policy))) return err;
    return systemctl({"daemon-reload"});
  }

  Error Start() override { return systemctl({"start", "--no-ask-password", unit_}); }

  Error Stop() override { return systemctl({"stop", "--no-block", "--no-ask-password", unit_}); }

  Result<ServiceState> Query() override {
    auto out = RunChecked({paths_.systemctl, "show", "--property=ActiveState", "--value", unit_}, limit());
    if (!out) return out.error();
    std::string state = out->stdout_text.substr(0, out->stdout_text.find('\n'));
    if (state == "active" || state == "reloading") return ServiceState::Running;
    if (state == "inactive" || state == "failed") return ServiceState::Stopped;
    if (state == "activating") return ServiceState::StartPending;
    if (state == "deactivating") return ServiceState::StopPending;
    return Error::New("unit " + unit_ + " is in an unknown state \"" + state + "\"");
  }

  Error Delete() override {
    if (Error err = systemctl({"disable", unit_})) return err;
    for (const auto& path : {unitPath(), recoveryPath(), rulePath()}) {
      if (Error err = removeFile(path)) return err;
    }
    // The drop-in folder goes when it holds nothing else.
    ::rmdir(dropInDir().c_str());
    // systemd forgets the unit at its next reload at the latest; the files are gone.
    (void)systemctl({"daemon-reload"});
    return {};
  }

 private:
  static Context limit() { return Context::Background().WithTimeout(kCommandLimit); }

  Error systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), paths_.systemctl);
    return RunChecked(args, limit()).error();
  }

  std::string unitPath() const { return paths_.unit_dir + "/" + unit_; }
  std::string dropInDir() const { return unitPath() + ".d"; }
  std::string recoveryPath() const { return dropInDir() + "/recovery.conf"; }
  std::string rulePath() const {
    return paths_.polkit_dir + "/50-" + unit_.substr(0, unit_.rfind(".service")) + ".rules";
  }

  SystemdPaths paths_;
  std::string unit_;
};

class SystemdManager : public ServiceManager {
 public:
  explicit SystemdManager(SystemdPaths paths) : paths_(std::move(paths)) {}

  Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    auto unit = systemd::UnitName(name);
    if (!unit) return unit.error();
    if (::access((paths_.unit_dir + "/" + *unit).c_str(), F_OK) != 0) {
      return Error::WithCode("unit " + *unit + " does not exist", ENOENT);
    }
    return std::unique_ptr<Service>(new SystemdService(paths_, *unit));
  }

  Result<std::unique_ptr<Service>> Create(std::string_view name, const ServiceConfig& config) override {
    auto unit = systemd::UnitName(name);
    if (!unit) return unit.error();
    std::string path = paths_.unit_dir + "/" + *unit;
    if (::access(path.c_str(), F_OK) == 0) return Error::WithCode("unit " + *unit + " already exists", EEXIST);
    auto text = systemd::RenderUnit(config);
    if (!text) return text.error();
    if (Error err = writeFile(path, *text)) return err;
    auto service = std::make_unique<SystemdService>(paths_, *unit);
    if (Error err = service->loadUnit(config.start_type)) return err;
    return std::unique_ptr<Service>(std::move(service));
  }

 private:
  SystemdPaths paths_;
};

}  // namespace

std::unique_ptr<ServiceManager> NewSystemdManager(SystemdPaths paths) {
  return std::make_unique<SystemdManager>(std::move(paths));
}

Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  // Writing units and polkit rules needs root, as the Windows manager needs an
  // administrator.
  if (::geteuid() != 0) return ErrnoError(EACCES);
  return NewSystemdManager(SystemdPaths{});
}

Error StartInstalledService(std::string_view name) {
  auto unit = systemd::UnitName(name);
  if (!unit) return unit.error();
  // Starting an active unit is a no-op that succeeds, which is the "already
  // running" case; polkit lets the group's members do it without a password.
  return RunChecked({SystemdPaths{}.systemctl, "start", "--no-ask-password", *unit},
                    Context::Background().WithTimeout(kCommandLimit))
      .error();
}

}  // namespace orv::platform
