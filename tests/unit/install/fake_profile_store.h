// An in-memory registry of network records: keys by full path, each with its
// string values; subkeys are listed in name order.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/network_profiles.h"

namespace orv::test {

class FakeProfileStore : public platform::NetworkProfileStore {
 public:
  std::map<std::string, std::map<std::string, std::string>> keys;
  std::set<std::string> undeletable;  // DeleteKey fails for these keys
  Error driver_error;
  int driver_removals = 0;
  std::vector<std::string> deleted;

  void Profile(const std::string& id, const std::string& name);
  void Signature(const std::string& kind, const std::string& id, const std::string& profile_guid,
                 const std::string& description);
  bool Has(const std::string& key) const { return keys.count(key) > 0; }

  Result<std::vector<std::string>> ListSubKeys(std::string_view key) override;
  Result<std::string> ReadString(std::string_view key, std::string_view name) override;
  Error DeleteKey(std::string_view key) override;
  Error RemoveAdapterDriver() override;
};

std::string ProfileKey(const std::string& id);
std::string SignatureKey(const std::string& kind, const std::string& id);

}  // namespace orv::test
