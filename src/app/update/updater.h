// Self-update: learns of a newer release from the backend, offers it to the page,
// and on request downloads the installer into the data folder, holds it so that it
// cannot change, checks the SHA-256 of what it holds against the announced digest
// (and its signer, when the build names a publisher), and starts that same file
// silently. A forced release cannot be dismissed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/backend/api.h"
#include "app/store/store.h"
#include "app/update/updater_release.h"
#include "base/context.h"
#include "platform/installer_launch.h"

namespace orv::app {

// Installers larger than this are refused (the transfer stops one byte after it).
inline constexpr std::int64_t kMaxInstallerBytes = 314572800;
inline constexpr const char* kUpdateFolder = "update";

// Counts streamed bytes and reports the fraction done; `total` <= 0 means unknown,
// and then nothing is reported.
struct progressWriter {
  std::int64_t total = 0;
  std::int64_t done = 0;
  std::function<void(double)> set;

  // Never fails; returns the count.
  size_t Write(std::string_view bytes);
};

// The installer's file name for `url`: its last path element when that ends in
// ".exe" (any letter case), else "Orvanta-Setup-<version>.exe"; then only the last
// element of that as a Windows path, so the name can never leave its folder.
std::string installerFileName(std::string_view url, std::string_view version_name);

// Starts the held installer; the failure texts are the user's ("已取消安装",
// "无法启动安装程序").
Error launchInstaller(const platform::HeldInstaller& file);

class Updater;
std::shared_ptr<Updater> NewUpdater(std::shared_ptr<Api> api, std::shared_ptr<Store> store);

class Updater {
 public:
  using LaunchFn = std::function<Error(const platform::HeldInstaller& file)>;

  ~Updater();  // waits for a running download task

  // Asks the backend for the latest release and holds it when it is newer and
  // acceptable. A 404 (nothing published) and an unacceptable answer change nothing.
  Error Check(const Context& ctx);
  // The offer as the page sees it; none when nothing is held, or when it was
  // dismissed and is not forced.
  std::optional<UpdateView> View() const;
  void Dismiss();
  // Downloads and launches the held release on a task of its own, under `ctx`;
  // `after_launch` (may be empty) runs after a successful launch. Does nothing
  // when nothing is held or a download is under way.
  void Start(const Context& ctx, std::function<void()> after_launch);

  // Fetches `u` into the update folder (emptied first, the user's alone) and returns
  // the installer held, once the digest of the held bytes matched and, when
  // Publisher is set, its signature is Publisher's. Failures carry the user's texts.
  Result<platform::HeldInstaller> download(const Context& ctx, const Update& u);

  // Starts the installer; launchInstaller unless replaced (set before Start).
  LaunchFn Launch;
  // The signer an installer must carry; settings::kInstallerPublisher unless
  // replaced (set before Start); empty: not checked.
  std::string Publisher;

 private:
  friend std::shared_ptr<Updater> NewUpdater(std::shared_ptr<Api>, std::shared_ptr<Store>);
  Updater(std::shared_ptr<Api> api, std::shared_ptr<Store> store);

  void run(const Context& ctx, const Update& u, const std::function<void()>& after_launch);
  void setProgress(double fraction);

  const std::shared_ptr<Api> api_;
  const std::shared_ptr<Store> store_;

  // Guards worker_; held by Start while it replaces the task. Lock order:
  // worker_mu_, then mu_. The task itself takes only mu_.
  std::mutex worker_mu_;
  std::thread worker_;

  // Guards the offer and the progress below; held only for short updates, never
  // across network, file or launch work.
  mutable std::mutex mu_;
  std::optional<Update> update_;
  bool dismissed_ = false;
  std::string step_ = "idle";
  double progress_ = 0;
  std::string message_;
};

}  // namespace orv::app
