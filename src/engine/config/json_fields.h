// Typed reads of JSON members with errors that name the member's path
// ("outbounds[0].settings.vnext: expected an array"). A member holding null
// counts as absent, as in the documents the app builds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace orv::engine::jsonf {

using json = nlohmann::json;

// The member, or nullptr when absent or null.
const json* Member(const json& obj, std::string_view key);
std::string Path(const std::string& parent, std::string_view key);
std::string Path(const std::string& parent, std::size_t index);
Error TypeError(const std::string& path, std::string_view expected);

Error ExpectObject(const json& v, const std::string& path);
Result<std::string> String(const json& obj, std::string_view key, const std::string& path, std::string def = {});
Result<bool> Bool(const json& obj, std::string_view key, const std::string& path, bool def);
Result<std::int64_t> Int(const json& obj, std::string_view key, const std::string& path, std::int64_t def,
                         std::int64_t min, std::int64_t max);
// A string or an array of strings (a single string is a list of one).
Result<std::vector<std::string>> StringList(const json& obj, std::string_view key, const std::string& path);
// Refuses any member not in `allowed`, naming it.
Error OnlyMembers(const json& obj, std::initializer_list<std::string_view> allowed, const std::string& path);

}  // namespace orv::engine::jsonf
