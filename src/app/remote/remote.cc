#include "app/remote/remote.h"

#include "base/logger.h"

namespace orv::app {

std::shared_ptr<Remote> NewRemote(std::shared_ptr<Api> api, std::shared_ptr<Store> store,
                                  std::string verify_key) {
  std::shared_ptr<Remote> r(new Remote(std::move(api), std::move(store), std::move(verify_key)));
  // A cache that is missing, unreadable or fails verification is simply not applied.
  if (auto text = r->store_->ReadCacheRaw(kRemoteCacheFile)) {
    if (auto config = DecodeSignedConfig(*text)) r->accept(*config, 0);
  }
  return r;
}

Remote::Remote(std::shared_ptr<Api> api, std::shared_ptr<Store> store, std::string verify_key)
    : api_(std::move(api)),
      store_(std::move(store)),
      verify_key_(std::move(verify_key)),
      values_(std::make_shared<const RemoteValues>()) {}

std::shared_ptr<const RemoteValues> Remote::Values() const {
  std::lock_guard lk(mu_);
  return values_;
}

Error Remote::accept(const SignedConfig& config, std::int64_t min_version) {
  if (!verifyRemote(verify_key_, config.payload, config.sig)) return Error::New("签名无效");
  auto decoded = DecodeRemoteValues(config.payload);
  if (!decoded) return decoded.error();
  RemoteValues v = std::move(*decoded);
  if (v.version < min_version) return Error::New("版本回退");
  if (v.notice) {
    if (v.notice->id.empty() || v.notice->title.empty()) {
      v.notice.reset();
    } else if (!v.notice->url.starts_with("https://")) {
      v.notice->url.clear();
    }
  }
  if (v.support_email.find('@') == std::string::npos) v.support_email.clear();
  auto held = std::make_shared<const RemoteValues>(std::move(v));
  std::lock_guard lk(mu_);
  values_ = std::move(held);
  return {};
}

Error Remote::Refresh(const Context& ctx) {
  std::string body;
  Error err = api_->Request(ctx, "GET", "/v1/app/config", "", std::nullopt, IntoRaw(body));
  if (err) {
    auto refusal = ApiError::From(err);
    if (refusal && refusal->status == 404) return {};  // nothing published
    return err;
  }
  auto config = DecodeSignedConfig(body);
  if (!config) return config.error();
  if (Error rejected = accept(*config, Values()->version)) {
    log::Print("热更新配置未采用：" + rejected.message());
    return {};
  }
  return store_->WriteCacheRaw(kRemoteCacheFile, body);
}

}  // namespace orv::app
