// The nodes the real service measures and tunnels through in the controller's
// namespace tests: v2ray VLESS servers, a user per listed node, each run in a
// namespace for as long as its object lives.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "integration/controller/connect_env.h"

extern char** environ;

namespace orv::test {

// A program run inside the namespace for as long as this object lives.
class InNamespace {
 public:
  InNamespace(const std::string& netns, std::vector<std::string> program) {
    std::vector<std::string> args = {"ip", "netns", "exec", netns};
    args.insert(args.end(), program.begin(), program.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "ip", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~InNamespace() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

inline constexpr std::uint16_t kNodePort = 18443;
inline constexpr const char* kNodeUsers[] = {"5783a3e7-e373-51cd-8642-c83782b807c5",
                                             "9a1f0f3e-1b7c-4c55-9a43-3a3f7c3b2d11"};

// Listed node `user`'s outbound: the VLESS server at `address`:`port`.
inline nlohmann::json NodeOutbound(int user, std::uint16_t port = kNodePort, const std::string& address = "127.0.0.1") {
  return {{"protocol", "vless"},
          {"tag", "proxy"},
          {"settings",
           {{"vnext",
             {{{"address", address}, {"port", port}, {"users", {{{"id", kNodeUsers[user]}, {"encryption", "none"}}}}}}}}}};
}

// One VLESS server (v2ray) that accepts every listed node's user.
class NodeServer {
 public:
  explicit NodeServer(const std::string& netns, std::uint16_t port = kNodePort, const std::string& address = "127.0.0.1")
      : netns_(netns), port_(port), address_(address), server_(netns, {"/usr/bin/v2ray", "-config", writeConfig()}) {}
  bool ready() {
    return Eventually([&] {
      return std::system(("ip netns exec " + netns_ + " bash -c 'exec 3<>/dev/tcp/" + address_ + "/" +
                          std::to_string(port_) + "' 2>/dev/null").c_str()) == 0;
    });
  }

 private:
  std::string writeConfig() {
    nlohmann::json clients = nlohmann::json::array();
    for (const char* id : kNodeUsers) clients.push_back({{"id", id}});
    nlohmann::json config = {
        {"log", {{"loglevel", "none"}}},
        {"inbounds",
         {{{"listen", address_}, {"port", port_}, {"protocol", "vless"},
           {"settings", {{"clients", clients}, {"decryption", "none"}}}}}},
        {"outbounds", {{{"protocol", "freedom"}}}}};
    std::string path = (dir_.path() / "node.json").string();
    std::ofstream(path) << config.dump();
    return path;
  }
  std::string netns_;
  std::uint16_t port_;
  std::string address_;
  TempDir dir_;
  InNamespace server_;  // last: its program's configuration is written first
};

}  // namespace orv::test
