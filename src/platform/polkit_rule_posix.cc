#include "platform/polkit_rule_posix.h"

#include <cctype>
#include <vector>

#include "base/quote.h"

namespace orv::platform::polkit {
namespace {

// Both names end up inside JavaScript string literals: only plain characters.
bool isPlainName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != '@') return false;
  }
  return true;
}

}  // namespace

Result<std::string> RenderRule(std::string_view unit, std::string_view group, const AccessList& list) {
  if (!isPlainName(unit)) return Error::New("polkit rule: bad unit name " + GoQuote(unit));
  if (!isPlainName(group)) return Error::New("polkit rule: bad group name " + GoQuote(group));

  std::uint32_t granted = 0, denied = 0;
  for (const auto& e : list) {
    if (e.trustee != trustee::kInteractiveUsers) continue;
    (e.allow ? granted : denied) |= e.rights;
  }
  std::uint32_t rights = granted & ~denied;
  bool start = rights & service_rights::kStart;
  bool stop = rights & service_rights::kStop;

  std::vector<std::string> verbs;
  if (start) verbs.emplace_back("start");
  if (stop) verbs.emplace_back("stop");
  if (start && stop) verbs.emplace_back("restart");
  if (verbs.empty()) return std::string();

  std::string verb_list, verb_text;
  for (const auto& v : verbs) {
    verb_list += (verb_list.empty() ? "\"" : ", \"") + v + "\"";
    verb_text += (verb_text.empty() ? "" : ", ") + v;
  }
  std::string u(unit), g(group);
  return "// Written by the service installer: members of the group \"" + g + "\" may\n"
         "// " + verb_text + " " + u + " without a password. Everything else stays with\n"
         "// administrators.\n"
         "polkit.addRule(function(action, subject) {\n"
         "    if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
         "        action.lookup(\"unit\") == \"" + u + "\" &&\n"
         "        [" + verb_list + "].indexOf(action.lookup(\"verb\")) >= 0 &&\n"
         "        subject.isInGroup(\"" + g + "\")) {\n"
         "        return polkit.Result.YES;\n"
         "    }\n"
         "});\n";
}

}  // namespace orv::platform::polkit
