// SetNamedSecurityInfoW (aclapi.h): "If you are setting the DACL ... the
// function automatically propagates any inheritable ACEs to existing child
// objects"; PROTECTED_DACL_SECURITY_INFORMATION keeps the parent's inheritable
// entries out. The list itself is SDDL text, read by the system's own parser
// (ConvertStringSecurityDescriptorToSecurityDescriptorW).
#include <windows.h>

#include <sddl.h>

#include "base/wide.h"
#include "base/windows_error.h"
#include "installer/folder_access.h"

// The call of aclapi.h, declared as Microsoft documents it; SE_FILE_OBJECT is 1
// in SE_OBJECT_TYPE.
extern "C" DWORD WINAPI SetNamedSecurityInfoW(LPWSTR pObjectName, int ObjectType, SECURITY_INFORMATION SecurityInfo,
                                              PSID psidOwner, PSID psidGroup, PACL pDacl, PACL pSacl);

namespace orv::installer {
namespace {

constexpr int kFileObject = 1;  // SE_FILE_OBJECT

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return "";
  std::string out = Narrow(text);
  ::LocalFree(text);
  return out;
}

}  // namespace

Error ProtectInstallFolder(const std::string& path) {
  std::wstring wide = Widen(path);
  const std::string what = "设置安装文件夹的权限失败：" + path;
  wchar_t volume[MAX_PATH];
  if (!::GetVolumePathNameW(wide.c_str(), volume, MAX_PATH)) return LastWindowsError(what);
  std::wstring trimmed = wide;
  while (trimmed.size() > 1 && (trimmed.back() == L'\\' || trimmed.back() == L'/')) trimmed.pop_back();
  std::wstring root = volume;
  while (root.size() > 1 && root.back() == L'\\') root.pop_back();
  if (_wcsicmp(trimmed.c_str(), root.c_str()) == 0) {
    return Error::New(what + "（不能安装到驱动器的根目录）");
  }

  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kInstallFolderSddl, SDDL_REVISION_1, &sd, nullptr)) {
    return LastWindowsError(what);
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  ::GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  // The owner too: whoever made the folder first could otherwise change the list
  // back (an owner may always rewrite it).
  DWORD rc = ::SetNamedSecurityInfoW(
      wide.data(), kFileObject,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, owner, nullptr,
      dacl, nullptr);
  ::LocalFree(sd);
  if (rc != ERROR_SUCCESS) return WindowsError(rc, what);
  return {};
}

Result<FolderAccess> InstallFolderAccess() {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kInstallFolderSddl, SDDL_REVISION_1, &sd, nullptr)) {
    return LastWindowsError("ConvertStringSecurityDescriptorToSecurityDescriptorW");
  }
  FolderAccess access;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  ::GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(sd, &control, &revision)) access.is_protected = (control & SE_DACL_PROTECTED) != 0;
  access.owner = sidText(owner);
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    // Allow and deny entries share their layout: header, mask, SID.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    access.entries.push_back({header->AceType == ACCESS_ALLOWED_ACE_TYPE, sidText(&allowed->SidStart),
                              allowed->Mask, header->AceFlags});
  }
  ::LocalFree(sd);
  return access;
}

}  // namespace orv::installer
