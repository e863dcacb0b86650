#include "app/backend/api_error.h"

#include <charconv>
#include <string_view>
#include <unordered_map>

#include "app/backend/http_client.h"
#include "base/context.h"

namespace orv::app {

const Error errNoBase = Error::New("所有 API 地址均不可用");

namespace {

// Marks an error value as an ApiError: the tagged node is the one whose cause is
// this, and its text is "API <status> <code>".
const orv::Error kApiErrorTag = orv::Error::New("api error");
constexpr std::string_view kPrefix = "API ";

const std::unordered_map<std::string, std::string>& messages() {
  static const std::unordered_map<std::string, std::string> table = {
      {"bad_request", "输入格式不正确"},
      {"invite_self", "不能填写自己的邀请码（包括同一台电脑上的其他账号）"},
      {"invalid_code", "验证码错误或已过期"},
      {"rate_limited", "请求过于频繁，请稍后再试"},
      {"invite_already", "你已经填写过邀请码"},
      {"invite_expired", "只能在注册后 7 天内填写邀请码"},
      {"account_disabled", "账号已停用"},
      {"account_has_plan", "当前设备已有套餐，无法切换账号，请联系客服"},
      {"upgrade_required", "当前版本过旧，请更新到最新版本后再使用"},
      {"email_not_allowed", "不支持临时邮箱，请使用常用邮箱"},
      {"invite_after_paid", "已购买过套餐的账号不能再填写邀请码"},
      {"invite_device_used", "这台电脑已经被邀请过"},
      {"email_already_bound", "此账号已绑定其他邮箱"},
      {"invite_code_invalid", "邀请码不存在，请检查后重试"},
      {"subscription_required", "试用或套餐已到期，或流量已用完"},
      // The claim's refusals, which would otherwise read like an outage.
      {"tx_not_found", "没有找到这笔交易，请检查交易哈希和付款网络"},
      {"tx_already_used", "这笔交易已用于其他订单"},
  };
  return table;
}

}  // namespace

std::string ApiError::Error() const {
  return std::string(kPrefix) + std::to_string(status) + " " + code;
}

std::string ApiError::UserMessage() const {
  const auto& table = messages();
  if (auto it = table.find(code); it != table.end()) return it->second;
  return "服务暂时不可用（" + std::to_string(status) + "）";
}

orv::Error ApiError::ToError() const { return orv::Error::Wrap(Error(), kApiErrorTag); }

std::optional<ApiError> ApiError::From(const orv::Error& err) {
  for (orv::Error e = err; e; e = e.cause()) {
    if (!(e.cause() == kApiErrorTag)) continue;
    std::string_view text = e.message();
    text.remove_prefix(kPrefix.size());
    ApiError out;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out.status);
    out.code = std::string(end + 1, text.data() + text.size());
    return out;
  }
  return std::nullopt;
}

std::string userMessage(const Error& err) {
  if (auto api = ApiError::From(err)) return api->UserMessage();
  if (err.Is(errNoBase) || err.Is(ErrTransport) || err.Is(ErrCanceled) ||
      err.Is(ErrDeadlineExceeded)) {
    return "无法连接服务器，请检查网络";
  }
  return err.message();
}

}  // namespace orv::app
