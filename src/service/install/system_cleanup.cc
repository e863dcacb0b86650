#include "service/install/system_cleanup.h"

#include <cctype>
#include <set>

#include "base/logger.h"

namespace orv::service {
namespace {

std::string childKey(std::string_view parent, std::string_view child) {
  return std::string(parent) + "\\" + std::string(child);
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool belongsToAdapter(std::string_view value, std::string_view name) {
  return value == name || (value.size() > name.size() && value.substr(0, name.size()) == name &&
                           value[name.size()] == ' ');
}

std::vector<std::string> subKeys(platform::NetworkProfileStore& store, std::string_view key) {
  auto names = store.ListSubKeys(key);
  return names ? std::move(*names) : std::vector<std::string>{};
}

std::string regString(platform::NetworkProfileStore& store, std::string_view key, std::string_view name) {
  auto value = store.ReadString(key, name);
  return value ? std::move(*value) : std::string();
}

ProfileRemoval removeNetworkProfiles(platform::NetworkProfileStore& store, std::string_view name) {
  ProfileRemoval result;
  std::set<std::string> removed_profiles;  // upper case, as signatures may spell them either way
  for (const auto& profile : subKeys(store, platform::kNetworkProfilesKey)) {
    std::string key = childKey(platform::kNetworkProfilesKey, profile);
    if (!belongsToAdapter(regString(store, key, "ProfileName"), name)) continue;
    if (Error err = store.DeleteKey(key)) {
      result.error = err;
      return result;
    }
    removed_profiles.insert(upper(profile));
    ++result.deleted;
  }

  for (std::string_view kind : {"Unmanaged", "Managed"}) {
    std::string parent = childKey(platform::kNetworkSignaturesKey, kind);
    for (const auto& signature : subKeys(store, parent)) {
      std::string key = childKey(parent, signature);
      bool orphaned = removed_profiles.count(upper(regString(store, key, "ProfileGuid"))) > 0;
      if (orphaned || belongsToAdapter(regString(store, key, "Description"), name)) {
        // A signature left behind is harmless; it does not stop the clean-up.
        (void)store.DeleteKey(key);
      }
    }
  }
  return result;
}

void cleanupSystem(platform::NetworkProfileStore& store) {
  if (Error err = store.RemoveAdapterDriver()) {
    log::Print("删除 Wintun 驱动：" + err.message());
  } else {
    log::Print("已删除 Wintun 驱动");
  }
  auto removal = removeNetworkProfiles(store, kAdapterName);
  if (removal.error) {
    log::Print("删除网络记录：" + removal.error.message());
  } else {
    log::Print("已删除 " + std::to_string(removal.deleted) + " 条网络记录");
  }
}

}  // namespace orv::service
