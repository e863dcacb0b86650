// The pure pieces of the backend client: base lists, refusals and user messages.
#include <gtest/gtest.h>

#include "app/backend/api.h"
#include "app/backend/api_error.h"
#include "app/backend/http_client.h"
#include "base/context.h"

namespace orv::app {
namespace {

TEST(ApiBases, ParsingTable) {
  struct Case {
    const char* list;
    std::vector<std::string> bases;
  } cases[] = {
      {"", {}},
      {",,/, //,", {}},
      {"https://a.test", {"https://a.test"}},
      {" https://a.test/// ,, \thttps://b.test/v/ ,https://c.test",
       {"https://a.test", "https://b.test/v", "https://c.test"}},
      {"https://b.test,https://a.test", {"https://b.test", "https://a.test"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseBases(c.list), c.bases) << c.list;
}

TEST(ApiError, TextAndIdentityThroughWrapping) {
  Error err = ApiError{403, "account_disabled"}.ToError();
  EXPECT_EQ(err.message(), "API 403 account_disabled");
  // The outer text is new, but status and code must still be found through the wrapped cause.
  Error wrapped = Error::Wrap("获取节点失败：" + err.message(), err);
  auto found = ApiError::From(wrapped);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, 403);
  EXPECT_EQ(found->code, "account_disabled");
  EXPECT_FALSE(ApiError::From(Error::New("API 403 account_disabled"))) << "text is not type";
  EXPECT_FALSE(ApiError::From(Error()));
  // A code with a blank comes back whole, so it cannot be recovered by splitting the message text.
  EXPECT_EQ(ApiError::From(ApiError{404, "has space"}.ToError())->code, "has space");
}

// Each row uses status 418, which shows that the code alone picks the message. Codes match by
// exact case: "Account_Disabled" misses the entry for "account_disabled" and gets the general
// text, the one place where the status appears.
TEST(ApiError, EveryCodeToItsMessage) {
  struct Case {
    const char* code;
    const char* message;
  } cases[] = {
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
      {"tx_not_found", "没有找到这笔交易，请检查交易哈希和付款网络"},
      {"tx_already_used", "这笔交易已用于其他订单"},
      {"Account_Disabled", "服务暂时不可用（418）"},
      {"teapot", "服务暂时不可用（418）"},
  };
  for (const auto& c : cases) {
    // The status plays no part in the match.
    EXPECT_EQ(userMessage(ApiError{418, c.code}.ToError()), c.message) << c.code;
    // The wrapper's own text must not reach the user when an ApiError lies beneath it.
    EXPECT_EQ(userMessage(Error::Wrap("x", ApiError{418, c.code}.ToError())), c.message);
  }
}

// No usable base, a transport failure and a cancellation all read as being offline, wrapped or
// not, so addresses in the error text stay hidden. An error of no known kind is shown with its own
// text.
TEST(ApiError, UserMessageForOtherFailures) {
  const std::string offline = "无法连接服务器，请检查网络";
  EXPECT_EQ(errNoBase.message(), "所有 API 地址均不可用");
  EXPECT_EQ(userMessage(errNoBase), offline);
  EXPECT_EQ(userMessage(Error::Wrap("wrapped", errNoBase)), offline);
  EXPECT_EQ(userMessage(Error::Wrap("Get \"https://a.test/v1/me\": refused", ErrTransport)), offline);
  EXPECT_EQ(userMessage(Error::Wrap("Get \"https://a.test/v1/me\": context canceled", ErrCanceled)),
            offline);
  EXPECT_EQ(userMessage(Error::New("unexpected response 502")), "unexpected response 502");
}

}  // namespace
}  // namespace orv::app
