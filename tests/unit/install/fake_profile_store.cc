#include "fake_profile_store.h"

namespace orv::test {

std::string ProfileKey(const std::string& id) { return std::string(platform::kNetworkProfilesKey) + "\\" + id; }

std::string SignatureKey(const std::string& kind, const std::string& id) {
  return std::string(platform::kNetworkSignaturesKey) + "\\" + kind + "\\" + id;
}

void FakeProfileStore::Profile(const std::string& id, const std::string& name) {
  keys[ProfileKey(id)]["ProfileName"] = name;
}

void FakeProfileStore::Signature(const std::string& kind, const std::string& id, const std::string& profile_guid,
                                 const std::string& description) {
  keys[SignatureKey(kind, id)] = {{"ProfileGuid", profile_guid}, {"Description", description}};
}

Result<std::vector<std::string>> FakeProfileStore::ListSubKeys(std::string_view key) {
  std::string prefix = std::string(key) + "\\";
  std::vector<std::string> names;
  for (const auto& [path, values] : keys) {
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = path.substr(prefix.size());
    if (rest.find('\\') == std::string::npos) names.push_back(rest);
  }
  if (names.empty()) return Error::New("The system cannot find the file specified.");
  return names;
}

Result<std::string> FakeProfileStore::ReadString(std::string_view key, std::string_view name) {
  auto k = keys.find(std::string(key));
  if (k == keys.end()) return Error::New("The system cannot find the file specified.");
  auto v = k->second.find(std::string(name));
  if (v == k->second.end()) return Error::New("The system cannot find the file specified.");
  return v->second;
}

Error FakeProfileStore::DeleteKey(std::string_view key) {
  if (undeletable.count(std::string(key))) return Error::New("Access is denied.");
  keys.erase(std::string(key));
  deleted.emplace_back(key);
  return {};
}

Error FakeProfileStore::RemoveAdapterDriver() {
  ++driver_removals;
  return driver_error;
}

}  // namespace orv::test
