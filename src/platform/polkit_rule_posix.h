// The polkit rule that stands in for a service's access list: which systemctl
// verbs the members of one group may use on one unit without a password.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/sddl.h"

namespace orv::platform::polkit {

// Renders the rule for `unit` from the entries of `list` that name interactive
// users (mapped to the members of `group`). Start and stop rights become the
// "start" and "stop" verbs (both together also "restart"); the other rights have
// no polkit counterpart and stay with root, as do the system and administrator
// entries. Deny entries take their rights away. Empty text when the group gets
// no verb at all (there is then no rule to write).
Result<std::string> RenderRule(std::string_view unit, std::string_view group, const AccessList& list);

}  // namespace orv::platform::polkit
