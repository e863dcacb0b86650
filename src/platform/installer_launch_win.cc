// The shell's "open" verb rather than CreateProcess: the installer asks for
// elevation in its manifest, and only the shell shows the consent prompt for it.
// The file is held with a handle that shares reading only: while it is open no one
// can open the file for writing, or rename or delete it (both need DELETE sharing),
// so the path the shell opens is the file that was hashed and checked. By the time
// ShellExecuteExW returns (SEE_MASK_NOASYNC) the process exists with its image
// mapped, which keeps the file from being written after the handle goes.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <wincrypt.h>

#include <vector>

#include "base/wide.h"
#include "base/windows_error.h"
#include "platform/installer_launch.h"

// WinVerifyTrust (wintrust.dll), declared from its documentation
// (learn.microsoft.com: WinVerifyTrust, WINTRUST_DATA, WINTRUST_FILE_INFO).
extern "C" {
struct OrvWintrustFileInfo {
  DWORD cbStruct;
  LPCWSTR pcwszFilePath;
  HANDLE hFile;
  GUID* pgKnownSubject;
};
struct OrvWintrustData {
  DWORD cbStruct;
  LPVOID pPolicyCallbackData;
  LPVOID pSIPClientData;
  DWORD dwUIChoice;
  DWORD fdwRevocationChecks;
  DWORD dwUnionChoice;
  OrvWintrustFileInfo* pFile;  // the union's file member
  DWORD dwStateAction;
  HANDLE hWVTStateData;
  WCHAR* pwszURLReference;
  DWORD dwProvFlags;
  DWORD dwUIContext;
  void* pSignatureSettings;
};
__declspec(dllimport) LONG WINAPI WinVerifyTrust(HWND hwnd, GUID* pgActionID, LPVOID pWVTData);
}

namespace orv::platform {
namespace {

constexpr DWORD kUiNone = 2;              // WTD_UI_NONE
constexpr DWORD kRevokeNone = 0;          // WTD_REVOKE_NONE: no network at check time
constexpr DWORD kChoiceFile = 1;          // WTD_CHOICE_FILE
constexpr DWORD kStateIgnore = 0;         // WTD_STATEACTION_IGNORE
constexpr DWORD kCacheOnlyUrls = 0x1000;  // WTD_CACHE_ONLY_URL_RETRIEVAL
// WINTRUST_ACTION_GENERIC_VERIFY_V2: Authenticode.
GUID kVerifyV2 = {0xaac56b, 0xcd44, 0x11d0, {0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee}};

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::wstring folderOf(const std::wstring& file) {
  const size_t slash = file.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring(L".") : file.substr(0, slash + 1);
}

// The simple name of the subject of the certificate that signed `path` (its
// primary signature), read from the signature itself.
Result<std::string> signerName(const std::wstring& path) {
  HCERTSTORE store = nullptr;
  HCRYPTMSG msg = nullptr;
  DWORD encoding = 0, content = 0, format = 0;
  if (!::CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content, &format, &store, &msg, nullptr)) {
    return LastWindowsError("read the signature: CryptQueryObject");
  }
  Result<std::string> out = Error::New("the signature names no signer certificate");
  DWORD size = 0;
  if (::CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) && size > 0) {
    std::vector<BYTE> buf(size);
    if (::CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, buf.data(), &size)) {
      const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buf.data());
      CERT_INFO wanted{};
      wanted.Issuer = signer->Issuer;
      wanted.SerialNumber = signer->SerialNumber;
      PCCERT_CONTEXT cert = ::CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                         CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
      if (cert != nullptr) {
        wchar_t name[512] = {};
        ::CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512);
        out = Narrow(name);
        ::CertFreeCertificateContext(cert);
      }
    }
  }
  ::CryptMsgClose(msg);
  ::CertCloseStore(store, 0);
  return out;
}

}  // namespace

Result<HeldInstaller> HeldInstaller::Open(const std::string& path) {
  HANDLE h = ::CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastWindowsError("open " + path);
  HeldInstaller held(path, reinterpret_cast<std::intptr_t>(h));
  if (::GetFileType(h) != FILE_TYPE_DISK) return Error::New(path + " is not a file");
  return held;
}

void HeldInstaller::close() {
  if (handle_ != -1) ::CloseHandle(asHandle(handle_));
  handle_ = -1;
}

Result<size_t> HeldInstaller::Read(char* data, size_t n) {
  DWORD got = 0;
  const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (!::ReadFile(asHandle(handle_), data, want, &got, nullptr)) return LastWindowsError("read " + path_);
  return static_cast<size_t>(got);
}

LaunchResult LaunchInstaller(const HeldInstaller& held) {
  const std::string& path = held.path();
  const std::wstring file = Widen(path);
  const std::wstring folder = folderOf(file);

  // The shell may hand the file to extensions that need COM on this thread.
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // NOASYNC: the app quits soon after this returns, and the launch must be done by
  // then. NO_UI: a failure is reported by the app's own message, not a system box.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.hwnd = nullptr;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = L"/S";
  info.lpDirectory = folder.c_str();
  info.nShow = SW_SHOWNORMAL;
  BOOL ok = ::ShellExecuteExW(&info);
  DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();

  if (ok) return {LaunchOutcome::kStarted, {}};
  Error detail = WindowsError(err, "start " + path);
  if (err == ERROR_CANCELLED) return {LaunchOutcome::kDeclined, detail};
  return {LaunchOutcome::kFailed, detail};
}

Error CheckPublisher(const HeldInstaller& held, const std::string& publisher) {
  if (publisher.empty()) return {};
  const std::wstring path = Widen(held.path());
  OrvWintrustFileInfo file{};
  file.cbStruct = sizeof(file);
  file.pcwszFilePath = path.c_str();
  file.hFile = asHandle(held.handle());
  OrvWintrustData data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = kUiNone;
  data.fdwRevocationChecks = kRevokeNone;
  data.dwUnionChoice = kChoiceFile;
  data.pFile = &file;
  data.dwStateAction = kStateIgnore;
  data.dwProvFlags = kCacheOnlyUrls;
  LONG trust = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &kVerifyV2, &data);
  if (trust != 0) return WindowsError(static_cast<unsigned long>(trust), "the installer's signature: WinVerifyTrust");
  auto name = signerName(path);
  if (!name) return name.error();
  if (*name != publisher) return Error::New("the installer is signed by \"" + *name + "\", not by \"" + publisher + "\"");
  return {};
}

}  // namespace orv::platform
