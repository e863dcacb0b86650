// The install folder's access list. A folder chosen on the directory page or with
// /D= outside Program Files inherits what its parent grants (on C:\ that is
// "Authenticated Users: Modify"), so any user could replace service.exe or plant
// a DLL beside it; the installer gives the folder the access list Program Files
// has for its programs instead, wherever it is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace orv::installer {

// What ProtectInstallFolder sets, in SDDL: owner Administrators; SYSTEM and
// Administrators full control, Users read and execute, each inherited by every
// file and folder below; nothing inherited from the parent (P).
inline constexpr wchar_t kInstallFolderSddl[] =
    L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// Sets that access list and owner on `path` (an existing folder) and hands the
// inheritable entries to what it holds. Refuses a drive's root, whose whole
// tree would be changed.
Error ProtectInstallFolder(const std::string& path);

// An access list as the system holds it.
struct AccessEntryRead {
  bool allow = true;
  std::string sid;          // "S-1-5-18"
  std::uint32_t rights = 0;
  std::uint8_t flags = 0;   // inheritance: 0x1 files, 0x2 folders, 0x10 inherited
};
struct FolderAccess {
  bool is_protected = false;  // nothing is inherited from the parent
  std::string owner;          // SID text
  std::vector<AccessEntryRead> entries;
};

// What ProtectInstallFolder sets, as the system reads kInstallFolderSddl.
Result<FolderAccess> InstallFolderAccess();

}  // namespace orv::installer
