// A small reader of security descriptors in SDDL text, enough for service
// objects: owner, group and the discretionary access list with allow and deny
// entries. Rights keep the Windows bit values, so a descriptor means the same
// to every backend; each backend turns the list into its own access control.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::platform {

// Access rights on a service object (the SDDL letters in brackets).
namespace service_rights {
inline constexpr std::uint32_t kQueryConfig = 0x0001;          // CC
inline constexpr std::uint32_t kChangeConfig = 0x0002;         // DC
inline constexpr std::uint32_t kQueryStatus = 0x0004;          // LC
inline constexpr std::uint32_t kEnumerateDependents = 0x0008;  // SW
inline constexpr std::uint32_t kStart = 0x0010;                // RP
inline constexpr std::uint32_t kStop = 0x0020;                 // WP
inline constexpr std::uint32_t kPauseContinue = 0x0040;        // DT
inline constexpr std::uint32_t kInterrogate = 0x0080;          // LO
inline constexpr std::uint32_t kUserDefinedControl = 0x0100;   // CR
inline constexpr std::uint32_t kDelete = 0x10000;              // SD
inline constexpr std::uint32_t kReadControl = 0x20000;         // RC
inline constexpr std::uint32_t kWriteDac = 0x40000;            // WD
inline constexpr std::uint32_t kWriteOwner = 0x80000;          // WO
}  // namespace service_rights

// Well-known trustees by their SDDL alias.
namespace trustee {
inline constexpr std::string_view kLocalSystem = "SY";
inline constexpr std::string_view kAdministrators = "BA";
inline constexpr std::string_view kInteractiveUsers = "IU";
inline constexpr std::string_view kServiceAccounts = "SU";
}  // namespace trustee

struct AccessEntry {
  bool allow = true;      // A (allow) or D (deny)
  std::string trustee;    // SDDL alias ("IU") or SID text ("S-1-5-32-544")
  std::uint32_t rights = 0;
};
using AccessList = std::vector<AccessEntry>;

struct SecurityDescriptor {
  std::string owner;  // empty when the text names none
  std::string group;
  // Absent when the text has no D: part or says D:NO_ACCESS_CONTROL.
  std::optional<AccessList> dacl;
};

// Parses SDDL text such as "D:(A;;CCLCSWRPLOCRRC;;;IU)". Errors name the part
// that could not be read. Object entries, conditional entries and system
// access lists are not supported and are refused.
Result<SecurityDescriptor> ParseSddl(std::string_view text);

// The access list as the "D:" part of SDDL text, rights in hexadecimal
// ("D:(A;;0x2019d;;;IU)"): what a backend hands to the system's own reader.
// ParseSddl reads it back to the same list.
std::string FormatAccessList(const AccessList& list);

}  // namespace orv::platform
