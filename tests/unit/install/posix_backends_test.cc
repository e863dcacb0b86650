// The systemd and NetworkManager backends, in scratch folders with stand-in
// systemctl / ip tools (neither systemd nor NetworkManager runs here).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/context.h"
#include "platform/network_profiles_posix.h"
#include "platform/run_command.h"
#include "platform/systemd_manager_posix.h"
#include "service/install/system_cleanup.h"

using namespace orv;
namespace fs = std::filesystem;

namespace {

// A file that is missing or cannot be opened reads as an empty string, not as a failure, so
// calls() is "" until a tool has run, and a find() on a file that was never written just reports
// no match.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file. The stream is a temporary that closes at the end of its statement, so
// the text is on disk before the mode changes and before a test runs the file; Linux refuses to
// execute a file still open for writing.
void writeAll(const fs::path& p, const std::string& text, bool executable = false) {
  std::ofstream(p, std::ios::binary) << text;
  if (executable) ::chmod(p.c_str(), 0755);
}

bool available(const std::string& tool) { return ::access(tool.c_str(), X_OK) == 0; }

class PosixBackendTest : public ::testing::Test {
 protected:
  // The process id in the folder name keeps test processes running side by side apart. Removing
  // the folder first clears what a killed run with the same id left, which would otherwise add old
  // lines to the call log.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orv-install-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "units");
    fs::create_directories(dir_ / "polkit");
    fs::create_directories(dir_ / "connections");
    fs::create_directories(dir_ / "net");
    // A stand-in tool: records its arguments; "show" answers with the state file.
    tool_ = dir_ / "tool";
    // One script plays every tool. $0 holds the path it was called by, so the name of the symlink
    // goes into the log and its folder locates "calls" and "state". The final exit 0 makes each
    // command succeed, also when the test for "show" is false or the state file does not exist.
    writeAll(tool_,
             "#!/bin/sh\n"
             "echo \"$(basename \"$0\") $*\" >> \"$(dirname \"$0\")/calls\"\n"
             "[ \"$1\" = show ] && cat \"$(dirname \"$0\")/state\"\n"
             "exit 0\n",
             true);
    fs::create_symlink(tool_, dir_ / "systemctl");
    fs::create_symlink(tool_, dir_ / "groupadd");
    fs::create_symlink(tool_, dir_ / "ip");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every path leads into the scratch folder, so nothing on the machine is changed. The lifecycle
  // test expects a groupadd call for this group name, so it has to be one that no machine has.
  platform::SystemdPaths systemdPaths() const {
    platform::SystemdPaths p;
    p.unit_dir = dir_ / "units";
    p.polkit_dir = dir_ / "polkit";
    p.systemctl = dir_ / "systemctl";
    p.groupadd = dir_ / "groupadd";
    p.access_group = "orvanta-no-such-group";
    return p;
  }

  std::string calls() const { return readAll(dir_ / "calls"); }

  fs::path dir_, tool_;
};

// What systemd on this machine says about the unit and its drop-in; left out
// where systemd-analyze is missing or cannot be started.
void verifyUnit(const fs::path& unit_dir) {
  // The variable set next ends in a colon, which makes systemd append its default search path;
  // units that orvanta.service refers to can then still be found beside the scratch folder. It is
  // unset again before any return, so later tests do not inherit it.
  const std::string analyze = "/usr/bin/systemd-analyze";
  ::setenv("SYSTEMD_UNIT_PATH", (unit_dir.string() + ":").c_str(), 1);
  // A missing tool is turned into an error result here, so that it takes the same way out below as
  // a tool that could not be started.
  auto out = available(analyze)
                 ? platform::RunCommand({analyze, "verify", "--man=no", "orvanta.service"},
                                        Context::Background().WithTimeout(std::chrono::seconds(60)))
                 : Result<platform::CommandOutput>(Error::New("not installed"));
  ::unsetenv("SYSTEMD_UNIT_PATH");
  if (!out) {
    std::cerr << "systemd-analyze verify left out: " << out.error().message() << "\n";
    return;
  }
  EXPECT_EQ(out->exit_status, 0) << "systemd-analyze verify rejected the unit";
}

// The steps share one unit and one call log, which is compared as a whole at the end. Adding,
// removing or moving a step that runs a tool therefore means changing the expected list too.
TEST_F(PosixBackendTest, SystemdServiceLifecycle) {
  // A program path with everything a unit file could trip over.
  fs::path program = dir_ / "Orvanta App" / "service 100%$x";
  // The path holds spaces, a percent sign and a dollar sign, which unit files treat specially. A
  // real executable is copied there because systemd-analyze also checks that the program exists.
  fs::create_directories(program.parent_path());
  fs::copy_file("/bin/true", program);

  auto manager = platform::NewSystemdManager(systemdPaths());
  platform::ServiceConfig config{program, "Orvanta 加速服务", "后台服务。", platform::StartType::Automatic};
  auto created = manager->Create("Orvanta", config);
  ASSERT_TRUE(created) << created.error().message();
  // Only a reference: the service object belongs to `created`, which must outlive every use of
  // `service` below.
  auto& service = **created;
  EXPECT_TRUE(manager->Create("Orvanta", config).error());  // exists already
  auto quoted = config;
  // The refusal has to come before anything is written, hence the check that no other.service
  // appears. Unit file names are the service name in lower case.
  quoted.program_path = "/opt/a\"b/service";  // systemd could not run it
  EXPECT_TRUE(manager->Create("Other", quoted).error());
  EXPECT_FALSE(fs::exists(dir_ / "units" / "other.service"));

  // The two entries differ in rights: "IU" gets start alone, and the rule checked below
  // accordingly lists just ["start"], without "stop". The setters return an Error, so ASSERT_FALSE
  // means success.
  platform::AccessList access{{true, "SY", 0xffff}, {true, "IU", platform::service_rights::kStart}};
  ASSERT_FALSE(service.SetAccessList(access));
  ASSERT_FALSE(service.SetRecovery({{std::chrono::seconds(5), std::chrono::seconds(30)}, std::chrono::seconds(86400)}));

  std::string rule = readAll(dir_ / "polkit" / "50-orvanta.rules");
  EXPECT_NE(rule.find("[\"start\"].indexOf(action.lookup(\"verb\"))"), std::string::npos) << rule;
  EXPECT_NE(rule.find("subject.isInGroup(\"orvanta-no-such-group\")"), std::string::npos);
  if (available("/usr/bin/node")) {  // polkit rules are JavaScript
    // Node picks the file type by extension, so the rule is copied to a .js name. With --check it
    // only parses the script, so polkit's own objects need not exist.
    fs::copy_file(dir_ / "polkit" / "50-orvanta.rules", dir_ / "rule.js");
    auto check = platform::RunCommand({"/usr/bin/node", "--check", dir_ / "rule.js"},
                                      Context::Background().WithTimeout(std::chrono::seconds(60)));
    ASSERT_TRUE(check);
    EXPECT_EQ(check->exit_status, 0);
  }
  // Two delays were given, 5 s and 30 s, but the drop-in carries a single RestartSec, the first:
  // RestartSec=5s.
  std::string recovery = readAll(dir_ / "units" / "orvanta.service.d" / "recovery.conf");
  EXPECT_NE(recovery.find("Restart=on-failure\nRestartSec=5s\n"), std::string::npos) << recovery;

  verifyUnit(dir_ / "units");

  // An administrator's own line survives an update; the installer's keys change.
  auto unit_path = dir_ / "units" / "orvanta.service";
  // The old text is read while the arguments are evaluated, before writeAll truncates the file.
  // The addition opens a second [Service] section, which systemd merges with the first, so reading
  // and updating must cope with a repeated section.
  writeAll(unit_path, readAll(unit_path) + "\n[Service]\nEnvironment=KEEP=1\n");
  auto opened = manager->Open("Orvanta");
  ASSERT_TRUE(opened);
  auto read = (*opened)->Config();
  ASSERT_TRUE(read) << read.error().message();
  // Compared with the plain path: whatever quoting the unit file needed for the spaces, % and $
  // must be undone on reading.
  EXPECT_EQ(read->program_path, program.string());
  EXPECT_EQ(read->display_name, "Orvanta 加速服务");
  EXPECT_EQ(read->description, "后台服务。");
  EXPECT_EQ(read->start_type, platform::StartType::Automatic);
  config.description = "新的说明。";
  ASSERT_FALSE((*opened)->ChangeConfig(config));
  std::string unit = readAll(unit_path);
  EXPECT_NE(unit.find("Environment=KEEP=1"), std::string::npos);
  EXPECT_NE(unit.find("新的说明。"), std::string::npos);
  // The old description must be gone, which shows that the key was replaced rather than written a
  // second time.
  EXPECT_EQ(unit.find("后台服务。"), std::string::npos);

  // The tool prints this file for "show", so Query sees "deactivating" with its line feed and must
  // map it to StopPending.
  writeAll(dir_ / "state", "deactivating\n");
  auto state = service.Query();
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, platform::ServiceState::StopPending);

  ASSERT_FALSE(service.Start());
  ASSERT_FALSE(service.Stop());
  ASSERT_FALSE(service.Delete());
  EXPECT_FALSE(fs::exists(unit_path));
  EXPECT_FALSE(fs::exists(dir_ / "units" / "orvanta.service.d"));
  EXPECT_FALSE(fs::exists(dir_ / "polkit" / "50-orvanta.rules"));
  EXPECT_FALSE(manager->Open("Orvanta"));

  // Create gives the first reload and enable; the access list and recovery steps give groupadd and
  // a reload; ChangeConfig reloads and enables again; then come Query, Start, Stop, and Delete
  // with its disable and reload. The comparison is exact, so a call made by a refused Create, by
  // Open or by Config would fail it.
  EXPECT_EQ(calls(),
            "systemctl daemon-reload\n"
            "systemctl enable orvanta.service\n"
            "groupadd --system orvanta-no-such-group\n"
            "systemctl daemon-reload\n"
            "systemctl daemon-reload\n"
            "systemctl enable orvanta.service\n"
            "systemctl show --property=ActiveState --value orvanta.service\n"
            "systemctl start --no-ask-password orvanta.service\n"
            "systemctl stop --no-block --no-ask-password orvanta.service\n"
            "systemctl disable orvanta.service\n"
            "systemctl daemon-reload\n");
}

TEST_F(PosixBackendTest, NetworkManagerProfilesAndLeftoverInterface) {
  // File name and id are set separately, so the test can tell that profiles are chosen by their id
  // and not by what the file is called.
  auto keyfile = [&](const std::string& file, const std::string& id) {
    writeAll(dir_ / "connections" / file, "[connection]\nid=" + id + "\nuuid=x\ntype=tun\n\n[tun]\nmode=1\n");
  };
  keyfile("Orvanta.nmconnection", "Orvanta");
  keyfile("Orvanta 2.nmconnection", "Orvanta\\s2");  // GLib escapes are undone
  keyfile("b.nmconnection", "Orvanta2");
  keyfile("c.nmconnection", "My Orvanta");
  keyfile(".hidden", "Orvanta");

  platform::NetworkManagerPaths paths;
  paths.connections_dir = dir_ / "connections";
  // No such file exists, so the removal has to succeed without nmcli.
  paths.nmcli = dir_ / "no-nmcli";
  paths.ip = dir_ / "ip";
  paths.sys_class_net = dir_ / "net";
  auto store = platform::NewNetworkManagerStore("Orvanta", paths);

  // Escapes from the folder are refused.
  EXPECT_TRUE(store->DeleteKey(std::string(platform::kNetworkProfilesKey) + "\\.."));

  // Two go: the id "Orvanta" itself and "Orvanta 2", the name followed by a space and a number.
  // "Orvanta2" lacks the space, "My Orvanta" does not begin with the name, and the dot file is
  // passed over although its id matches.
  auto removal = service::removeNetworkProfiles(*store, "Orvanta");
  EXPECT_FALSE(removal.error);
  EXPECT_EQ(removal.deleted, 2);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_ / "connections")) left.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".hidden", "b.nmconnection", "c.nmconnection"}));

  // No interface: nothing to remove. Not a TUN device: left alone.
  EXPECT_FALSE(store->RemoveAdapterDriver());
  // The interface now exists but has no tun_flags file, so the removal must return an error; once
  // the file is written, the same call succeeds.
  fs::create_directories(dir_ / "net" / "Orvanta");
  EXPECT_TRUE(store->RemoveAdapterDriver());
  writeAll(dir_ / "net" / "Orvanta" / "tun_flags", "0x1001\n");
  EXPECT_FALSE(store->RemoveAdapterDriver());
  // A single line: the calls without an interface and without tun_flags must return before running
  // ip.
  EXPECT_EQ(calls(), "ip link delete dev Orvanta\n");
}

}  // namespace
