#include "app/update/updater.h"

#include "base/logger.h"
#include "build_settings.h"

namespace orv::app {

std::shared_ptr<Updater> NewUpdater(std::shared_ptr<Api> api, std::shared_ptr<Store> store) {
  return std::shared_ptr<Updater>(new Updater(std::move(api), std::move(store)));
}

Updater::Updater(std::shared_ptr<Api> api, std::shared_ptr<Store> store)
    : Launch(launchInstaller), Publisher(settings::kInstallerPublisher), api_(std::move(api)), store_(std::move(store)) {}

Updater::~Updater() {
  std::lock_guard lk(worker_mu_);
  if (worker_.joinable()) worker_.join();
}

Error Updater::Check(const Context& ctx) {
  std::string body;
  Error err = api_->Request(ctx, "GET", "/v1/app/windows/latest", "", std::nullopt, IntoRaw(body));
  if (err) {
    auto refusal = ApiError::From(err);
    if (refusal && refusal->status == 404) return {};  // nothing published
    return err;
  }
  auto release = DecodeRelease(body);
  if (!release) return release.error();
  // An answer outside the download prefixes or with a malformed digest is ignored.
  if (!allowedDownload(*release)) return {};
  if (appVersionCode() >= release->version_code) return {};
  std::lock_guard lk(mu_);
  // The same release again keeps the held offer (and its dismissal) as it was.
  if (!update_ || update_->version_code != release->version_code ||
      update_->force != release->force) {
    update_ = std::move(*release);
    dismissed_ = false;
  }
  return {};
}

std::optional<UpdateView> Updater::View() const {
  std::lock_guard lk(mu_);
  if (!update_ || (dismissed_ && !update_->force)) return std::nullopt;
  return UpdateView{*update_, step_, progress_, message_};
}

void Updater::Dismiss() {
  std::lock_guard lk(mu_);
  dismissed_ = true;
}

void Updater::Start(const Context& ctx, std::function<void()> after_launch) {
  std::lock_guard worker_lk(worker_mu_);
  Update u;
  {
    std::lock_guard lk(mu_);
    if (!update_ || step_ == "downloading") return;
    step_ = "downloading";
    progress_ = 0;
    message_.clear();
    u = *update_;
  }
  // The previous task has finished its work (the step left "downloading").
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([this, ctx, u, after = std::move(after_launch)] { run(ctx, u, after); });
}

void Updater::run(const Context& ctx, const Update& u, const std::function<void()>& after_launch) {
  auto held = download(ctx, u);
  Error err = held ? Launch(*held) : held.error();
  if (err) log::Print("更新失败：" + err.message());
  {
    std::lock_guard lk(mu_);
    if (err) {
      step_ = "failed";
      message_ = "更新失败：" + err.message();
    } else {
      step_ = "launched";
    }
  }
  if (!err && after_launch) after_launch();
}

void Updater::setProgress(double fraction) {
  std::lock_guard lk(mu_);
  progress_ = fraction;
}

Error launchInstaller(const platform::HeldInstaller& file) {
  platform::LaunchResult r = platform::LaunchInstaller(file);
  switch (r.outcome) {
    case platform::LaunchOutcome::kStarted: return {};
    case platform::LaunchOutcome::kDeclined: return Error::New("已取消安装");
    case platform::LaunchOutcome::kFailed: break;
  }
  // The user reads the short text; the log keeps the system's reason.
  if (r.detail) log::Print("无法启动安装程序：" + r.detail.message());
  return Error::New("无法启动安装程序");
}

}  // namespace orv::app
