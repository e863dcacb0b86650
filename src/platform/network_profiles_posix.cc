#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/quote.h"
#include "platform/network_profiles_posix.h"
#include "platform/run_command.h"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

constexpr auto kCommandLimit = std::chrono::seconds(30);

Error notFound(std::string_view key) {
  return Error::WithCode("registry key " + GoQuote(key) + " not found", ENOENT);
}

// The subkey name when `key` is exactly one level below `parent`.
std::optional<std::string_view> childOf(std::string_view key, std::string_view parent) {
  if (key.size() <= parent.size() + 1 || key.substr(0, parent.size()) != parent || key[parent.size()] != '\\') {
    return std::nullopt;
  }
  auto child = key.substr(parent.size() + 1);
  if (child.find('\\') != std::string_view::npos) return std::nullopt;
  return child;
}

// A keyfile name as NetworkManager lists it: one path component, not hidden.
bool isKeyfileName(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos;
}

// GLib key-file escapes in a value: \s \n \t \r \\.
std::string unescapeKeyfile(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (char e = v[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      default: out += e;
    }
  }
  return out;
}

std::string_view trimBlank(std::string_view s) {
  auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The id= of the [connection] group of a keyfile.
Result<std::string> connectionId(const std::string& path) {
  std::ifstream in(path);
  if (!in) return ErrnoError(errno, "open " + path);
  std::string line;
  bool in_connection = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '[') {
      in_connection = line == "[connection]";
      continue;
    }
    if (!in_connection) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos || trimBlank(std::string_view(line).substr(0, eq)) != "id") continue;
    return unescapeKeyfile(trimBlank(std::string_view(line).substr(eq + 1)));
  }
  return Error::WithCode("value \"ProfileName\" not found in " + path, ENOENT);
}

class NetworkManagerStore : public NetworkProfileStore {
 public:
  NetworkManagerStore(std::string adapter, NetworkManagerPaths paths)
      : adapter_(std::move(adapter)), paths_(std::move(paths)) {}

  Result<std::vector<std::string>> ListSubKeys(std::string_view key) override {
    if (key == kNetworkProfilesKey) return listKeyfiles();
    if (key == kNetworkSignaturesKey) return std::vector<std::string>{"Managed", "Unmanaged"};
    auto kind = childOf(key, kNetworkSignaturesKey);
    if (kind && (*kind == "Managed" || *kind == "Unmanaged")) return std::vector<std::string>{};
    return notFound(key);
  }

  Result<std::string> ReadString(std::string_view key, std::string_view name) override {
    auto file = childOf(key, kNetworkProfilesKey);
    if (!file || !isKeyfileName(*file)) return notFound(key);
    if (name != "ProfileName") return Error::WithCode("value " + GoQuote(name) + " not found", ENOENT);
    return connectionId(paths_.connections_dir + "/" + std::string(*file));
  }

  Error DeleteKey(std::string_view key) override {
    auto file = childOf(key, kNetworkProfilesKey);
    if (!file || !isKeyfileName(*file)) return notFound(key);
    std::string path = paths_.connections_dir + "/" + std::string(*file);
    if (::unlink(path.c_str()) != 0) return ErrnoError(errno, "remove " + path);
    // A running NetworkManager keeps the profile in memory until it reloads.
    if (::access(paths_.nmcli.c_str(), X_OK) == 0) {
      (void)RunCommand({paths_.nmcli, "connection", "reload"}, limit());
    }
    return {};
  }

  Error RemoveAdapterDriver() override {
    std::string dev = paths_.sys_class_net + "/" + adapter_;
    if (::access(dev.c_str(), F_OK) != 0) return {};  // nothing left behind
    // Only a TUN device is ours to remove; anything else of that name is left alone.
    if (::access((dev + "/tun_flags").c_str(), F_OK) != 0) {
      return Error::New("interface " + GoQuote(adapter_) + " is not a TUN device; left in place");
    }
    return RunChecked({paths_.ip, "link", "delete", "dev", adapter_}, limit()).error();
  }

 private:
  static Context limit() { return Context::Background().WithTimeout(kCommandLimit); }

  Result<std::vector<std::string>> listKeyfiles() {
    std::error_code ec;
    fs::directory_iterator it(paths_.connections_dir, ec);
    if (ec) return Error::WithCode("open " + paths_.connections_dir + ": " + ec.message(), ec.value());
    std::vector<std::string> names;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (isKeyfileName(name) && it->is_regular_file(ec)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string adapter_;
  NetworkManagerPaths paths_;
};

}  // namespace

std::unique_ptr<NetworkProfileStore> NewNetworkManagerStore(std::string adapter, NetworkManagerPaths paths) {
  return std::make_unique<NetworkManagerStore>(std::move(adapter), std::move(paths));
}

std::unique_ptr<NetworkProfileStore> OpenNetworkProfileStore(std::string_view adapter) {
  return NewNetworkManagerStore(std::string(adapter), NetworkManagerPaths{});
}

}  // namespace orv::platform
