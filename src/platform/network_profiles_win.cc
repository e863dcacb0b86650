// The network records are registry keys under HKEY_LOCAL_MACHINE; the driver
// goes with WintunDeleteDriver of wintun.dll.
#include <windows.h>

#include "platform/network_profiles_win.h"
#include "base/wide.h"
#include "base/windows_error.h"

namespace orv::platform {
namespace {

// Registry functions return their status instead of setting the last error.
Error registryError(LONG status, std::string_view what, std::string_view key) {
  return WindowsError(static_cast<unsigned long>(status), std::string(what) + " " + std::string(key));
}

class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// wintun.dll only from the program's folder or System32: never the current
// folder or PATH, where anyone might have put a library of that name.
Error deleteWintunDriver() {
  HMODULE dll = LoadLibraryExW(L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (dll == nullptr) return LastWindowsError("load wintun.dll");
  using DeleteDriver = BOOL(WINAPI*)();
  auto fn = reinterpret_cast<DeleteDriver>(reinterpret_cast<void*>(GetProcAddress(dll, "WintunDeleteDriver")));
  Error err;
  if (fn == nullptr) {
    err = LastWindowsError("WintunDeleteDriver");
  } else if (!fn()) {
    err = LastWindowsError("WintunDeleteDriver");
  }
  FreeLibrary(dll);
  return err;
}

class RegistryStore : public NetworkProfileStore {
 public:
  explicit RegistryStore(std::string root) : root_(std::move(root)) {}

  Result<std::vector<std::string>> ListSubKeys(std::string_view key) override {
    Key k;
    if (LONG s = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path(key).c_str(), 0, KEY_ENUMERATE_SUB_KEYS, k.out())) {
      return registryError(s, "open", key);
    }
    std::vector<std::string> names;
    wchar_t name[256];  // the longest key name is 255 characters
    for (DWORD i = 0;; ++i) {
      DWORD len = 256;
      if (RegEnumKeyExW(k.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      names.push_back(Narrow(std::wstring_view(name, len)));
    }
    return names;
  }

  Result<std::string> ReadString(std::string_view key, std::string_view name) override {
    Key k;
    if (LONG s = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path(key).c_str(), 0, KEY_QUERY_VALUE, k.out())) {
      return registryError(s, "open", key);
    }
    const std::wstring value = Widen(name);
    std::wstring text(64, L'\0');
    for (;;) {
      DWORD type = 0;
      DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
      LONG s = RegQueryValueExW(k.get(), value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &bytes);
      if (s == ERROR_MORE_DATA) {
        text.resize(bytes / sizeof(wchar_t) + 1);
        continue;
      }
      if (s != ERROR_SUCCESS) return registryError(s, "read " + std::string(name) + " of", key);
      if (type != REG_SZ && type != REG_EXPAND_SZ) {
        return Error::New("read " + std::string(name) + " of " + std::string(key) + ": not a string");
      }
      // Stored strings may or may not end in their terminator.
      text.resize(bytes / sizeof(wchar_t));
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      return Narrow(text);
    }
  }

  Error DeleteKey(std::string_view key) override {
    if (LONG s = RegDeleteKeyW(HKEY_LOCAL_MACHINE, path(key).c_str())) return registryError(s, "delete", key);
    return {};
  }

  Error RemoveAdapterDriver() override { return deleteWintunDriver(); }

 private:
  std::wstring path(std::string_view key) const {
    return Widen(root_.empty() ? std::string(key) : root_ + "\\" + std::string(key));
  }

  std::string root_;
};

}  // namespace

std::unique_ptr<NetworkProfileStore> NewRegistryStore(std::string root) {
  return std::make_unique<RegistryStore>(std::move(root));
}

// The driver is Wintun's whatever the adapter is called.
std::unique_ptr<NetworkProfileStore> OpenNetworkProfileStore(std::string_view) { return NewRegistryStore(""); }

}  // namespace orv::platform
