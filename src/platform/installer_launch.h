// Starting the downloaded installer: silent switch "/S", its own folder as working
// directory, detached from the app (which quits soon after so the installer can
// replace it). What runs is what was checked: the file is held from before its
// digest is read to after the launch, so that no one can change, rename or delete
// it meanwhile. POSIX backend: a descriptor of a file in a folder only the user can
// write, started through that descriptor; Windows backend: a handle that shares
// reading only, held until the shell's "open" verb has started the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace orv::platform {

enum class LaunchOutcome {
  kStarted,
  kDeclined,  // the user refused the elevation the installer asked for
  kFailed,    // the system would not start it
};

struct LaunchResult {
  LaunchOutcome outcome = LaunchOutcome::kFailed;
  Error detail;  // the system's reason when not started
};

class HeldInstaller {
 public:
  // Opens `path` for reading and holds it. Errors: it cannot be opened, is not a
  // regular file, or (POSIX) it or its folder could be written by another user.
  static Result<HeldInstaller> Open(const std::string& path);
  HeldInstaller(HeldInstaller&& o) noexcept;
  HeldInstaller& operator=(HeldInstaller&& o) noexcept;
  HeldInstaller(const HeldInstaller&) = delete;
  HeldInstaller& operator=(const HeldInstaller&) = delete;
  ~HeldInstaller();

  // The next bytes of the file from the current position; 0 at its end.
  Result<size_t> Read(char* data, size_t n);
  const std::string& path() const { return path_; }
  std::intptr_t handle() const { return handle_; }  // the descriptor, or the HANDLE

 private:
  HeldInstaller(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  void close();

  std::string path_;
  std::intptr_t handle_ = -1;
};

// Starts the held file with the single argument "/S" and does not wait for it.
LaunchResult LaunchInstaller(const HeldInstaller& file);

// With an empty `publisher`: nothing to check. Otherwise an error unless the held
// file carries a valid Authenticode signature, trusted by the system, whose
// signer's certificate has `publisher` as its subject's simple name (Windows:
// WinVerifyTrust, then the signer from the signature). POSIX has no Authenticode:
// a publisher named there refuses every file.
Error CheckPublisher(const HeldInstaller& file, const std::string& publisher);

}  // namespace orv::platform
