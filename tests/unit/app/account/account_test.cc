// The device account against the stand-in over real HTTPS: credentials on first
// use, token renewal and its margin, registration after a refused refresh, and
// e-mail binding.
#include "app/account/account.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "unit/app/backend_fixture.h"

namespace orv::app {
namespace {

using testing::BackendTest;
using testing::ReadAll;
using testing::WriteAll;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// A clock the test moves by hand.
struct ManualClock {
  // Shared, so that moving the time here is seen by every function fn() has handed out; atomic,
  // because accounts read it from several threads. It starts at the real time so that it can be
  // compared with the expiry times of issued tokens.
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  NowMillis fn() const {
    return [ms = ms] { return ms->load(); };
  }
};

class AccountTest : public BackendTest {
 protected:
  // Replaces store_ and api_ as well, so Saved() then reads the store of the account made last.
  // Options without a machine identifier source get a path with no file behind it, which keeps the
  // host's own identifier out of the tests.
  std::shared_ptr<Account> MakeAccount(const StoreOptions& so = {}, ApiOptions ao = Options({0})) {
    store_ = OpenTestStore(so.machine_id_source.empty() ? MachineFile("") : so);
    api_ = NewApi(store_, ao);
    return NewAccount(api_, store_, clock_.fn());
  }
  // Store options whose machine identifier file holds `id` ("" for no file).
  StoreOptions MachineFile(const std::string& id) {
    StoreOptions o;
    o.machine_id_source = dirs_.root() + "/machine-id";
    // Removes what an earlier call may have written, so that "" really means no file.
    std::filesystem::remove(o.machine_id_source);
    if (!id.empty()) WriteAll(o.machine_id_source, id + "\n");
    return o;
  }
  Credentials Saved() {
    Credentials c;
    // LoadCredentials returns an error that tests true on failure. EXPECT lets the function go on
    // and return `c` even then.
    EXPECT_FALSE(store_->LoadCredentials(c));
    return c;
  }
  static Context Ctx() { return Context().WithTimeout(20s); }

  ManualClock clock_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Api> api_;
};

TEST(AccountCredentials, FreshIdentitiesHaveTheirShape) {
  // The pattern is that of a version 4 UUID: the third group starts with 4, and the fourth with 8,
  // 9, a or b for the variant bits.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  // 43 characters is the length of 32 bytes in unpadded base64url: 256 bits at 6 per character
  // make 42.7, rounded up.
  const std::regex secret("^[A-Za-z0-9_-]{43}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto c = Account::newCredentials();
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(std::regex_match(c->device_id, uuid)) << c->device_id;
    EXPECT_TRUE(std::regex_match(c->secret, secret)) << c->secret;
    EXPECT_TRUE(c->user_id.empty() && c->access.empty() && c->refresh.empty());
    // insert reports false for a value already in the set, so any repeated identifier among the
    // 200 fails here.
    EXPECT_TRUE(seen.insert(c->device_id).second);
  }
}

TEST_F(AccountTest, CredentialsAreSavedBeforeTheFirstExchange) {
  auto account = MakeAccount(MachineFile("4c4c4544004d3510804fb4c04f4b3332"));
  // The control calls return an Error, so ASSERT_FALSE means the call succeeded. With every base
  // refusing, the account can create its identity but cannot register it.
  ASSERT_FALSE(be_->SetDead("refuse"));
  auto me = account->Me(Ctx());
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(userMessage(me.error()), "无法连接服务器，请检查网络");
  Credentials first = Saved();
  EXPECT_FALSE(first.device_id.empty());
  EXPECT_EQ(first.secret.size(), 43u);
  // The identity is already on disk while everything the server hands out is still empty. Saving
  // it first means a registration whose answer is lost can be repeated under the same identity.
  EXPECT_TRUE(first.access.empty() && first.refresh.empty() && first.user_id.empty());

  ASSERT_FALSE(be_->SetDead("off"));
  me = account->Me(Ctx());
  ASSERT_TRUE(me.ok()) << me.error().message();
  Credentials after = Saved();
  EXPECT_EQ(after.device_id, first.device_id) << "the held identity is kept";
  EXPECT_EQ(after.secret, first.secret);
  EXPECT_EQ(after.user_id, me->user.id);
  EXPECT_FALSE(after.access.empty());
  EXPECT_FALSE(after.refresh.empty());
  EXPECT_GT(after.access_exp, clock_.ms->load());

  auto reg = Logged("/v1/auth/device");
  // The refused attempt left no entry in the request log, so only the successful registration is
  // counted.
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0]["body"]["deviceId"], first.device_id);
  EXPECT_EQ(reg[0]["body"]["deviceKey"], "4c4c4544004d3510804fb4c04f4b3332");
  EXPECT_EQ(reg[0]["auth"], "none");
  EXPECT_EQ(Logged("/v1/me")[0]["auth"], "bearer");

  // Nothing secret reaches the data folder in the clear.
  std::string blob = ReadAll(store_->dir() + "/account.dat");
  EXPECT_EQ(blob.find(after.secret), std::string::npos);
  EXPECT_EQ(blob.find(after.access), std::string::npos);
}

TEST_F(AccountTest, NoDeviceKeyWithoutMachineIdentifier) {
  auto account = MakeAccount(MachineFile(""));
  ASSERT_TRUE(account->Me(Ctx()).ok());
  auto reg = Logged("/v1/auth/device");
  ASSERT_EQ(reg.size(), 1u);
  // The field must be left out altogether, not sent as an empty string.
  EXPECT_FALSE(reg[0]["body"].contains("deviceKey")) << reg[0]["body"].dump();
}

TEST_F(AccountTest, TokenRenewedWithinSixtySecondsOfExpiry) {
  auto account = MakeAccount();
  ASSERT_TRUE(account->Me(Ctx()).ok());
  const std::int64_t exp = Saved().access_exp;

  // The renewal margin is tested from both sides with one expiry time: 61,000 ms before it the
  // token is still used, and 59,000 ms before it a refresh has to come first.
  clock_.ms->store(exp - 61'000);
  ASSERT_TRUE(account->Me(Ctx()).ok());
  EXPECT_EQ(Logged("/v1/auth/refresh").size(), 0u) << "61 s left: used as it is";

  clock_.ms->store(exp - 59'000);
  ASSERT_TRUE(account->Me(Ctx()).ok());
  auto refresh = Logged("/v1/auth/refresh");
  ASSERT_EQ(refresh.size(), 1u) << "59 s left: renewed first";
  EXPECT_EQ(refresh[0]["auth"], "none");
  EXPECT_EQ(Logged("/v1/auth/device").size(), 1u);
  // One request from the first call, one at 61 s and one at 59 s; the renewal does not cause an
  // extra one.
  EXPECT_EQ(Logged("/v1/me").size(), 3u);
}

TEST_F(AccountTest, RefusedRefreshRegistersAgainWithTheSameIdentity) {
  auto account = MakeAccount();
  ASSERT_TRUE(account->Me(Ctx()).ok());
  Credentials before = Saved();

  // The backend forgets every token; the app still thinks its token is good.
  ASSERT_FALSE(be_->ExpireTokens(/*refresh_too=*/true));
  auto me = account->Me(Ctx());
  ASSERT_TRUE(me.ok()) << me.error().message();

  std::vector<std::string> paths;
  for (const auto& e : Logged()) {
    // Pings are left out, so the comparison covers only the order of the account requests.
    if (e["path"] != "/v1/ping") paths.push_back(e["path"]);
  }
  // me 401 -> forced renewal: refresh 401 -> registration -> me repeated.
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1/auth/device", "/v1/me", "/v1/me",
                                             "/v1/auth/refresh", "/v1/auth/device", "/v1/me"}));
  auto reg = Logged("/v1/auth/device");
  EXPECT_EQ(reg.back()["body"]["deviceId"], before.device_id);
  Credentials after = Saved();
  EXPECT_EQ(after.device_id, before.device_id);
  EXPECT_EQ(after.secret, before.secret) << "the stand-in accepted the same secret";
  EXPECT_NE(after.access, before.access);
}

TEST_F(AccountTest, RefreshLostToTheNetworkDoesNotRegister) {
  ApiOptions quick = Options({0});
  // Shorter than the 4000 ms delay set below, so the refresh request reaches the backend but its
  // answer comes too late.
  quick.exchange_timeout = 1500ms;
  auto account = MakeAccount({}, quick);
  ASSERT_TRUE(account->Me(Ctx()).ok());
  Credentials before = Saved();
  clock_.ms->store(before.access_exp);  // expired: the next call must refresh

  Fault({{"path", "/v1/auth/refresh"}, {"delayMs", 4000}});
  auto me = account->Me(Ctx());
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(userMessage(me.error()), "无法连接服务器，请检查网络") << me.error().message();
  // Only a lower bound is checked, so the test does not depend on how often a timed-out refresh is
  // tried.
  EXPECT_GE(Logged("/v1/auth/refresh").size(), 1u);
  EXPECT_EQ(Logged("/v1/auth/device").size(), 1u) << "only the first registration";
  // An unanswered refresh says nothing about whether the tokens are still good, so they must be
  // kept for a later try; only a refusal leads to registering again.
  EXPECT_EQ(Saved(), before) << "held tokens stay as they were";
}

TEST_F(AccountTest, ConcurrentCallersShareOneRefresh) {
  auto account = MakeAccount();
  ASSERT_TRUE(account->Me(Ctx()).ok());
  clock_.ms->store(Saved().access_exp);
  // A slow refresh keeps the first caller inside the renewal while the second arrives.
  Fault({{"path", "/v1/auth/refresh"}, {"delayMs", 500}, {"count", 1}});

  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] { ok += account->Me(Ctx()).ok() ? 1 : 0; });
  }
  // Both threads are joined before anything is checked, because destroying a thread that is still
  // joinable ends the whole program.
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 2);
  // The caller that waited must pick up the token the other one obtained instead of sending a
  // refresh of its own.
  EXPECT_EQ(Logged("/v1/auth/refresh").size(), 1u);
}

TEST_F(AccountTest, RepeatedRefusalGoesToTheCaller) {
  auto account = MakeAccount();
  ASSERT_TRUE(account->Me(Ctx()).ok());
  // No count is given here, unlike in the one-time faults, so the repeated request is refused as
  // well.
  Fault({{"path", "/v1/me"}, {"status", 401}, {"error", "unauthorized"}});
  auto me = account->Me(Ctx());
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(me.error().message(), "API 401 unauthorized");
  // The three are the good request at the top, the refused one and its single repeat after the
  // forced refresh. A second refusal ends the attempt, so a persistent 401 cannot loop.
  EXPECT_EQ(Logged("/v1/me").size(), 3u) << "first call, then one repeat";
  EXPECT_EQ(Logged("/v1/auth/refresh").size(), 1u);
}

TEST_F(AccountTest, CredentialsOfAnotherUserStartAfresh) {
  auto account = MakeAccount();
  ASSERT_TRUE(account->Me(Ctx()).ok());
  Credentials old = Saved();

  dirs_.UseKeyDir("other-user-keys");
  // Built anew over the same store, so the new account cannot go on using credentials the old one
  // held in memory. The data folder is unchanged; only the key folder differs.
  account = NewAccount(api_, store_, clock_.fn());
  auto me = account->Me(Ctx());
  ASSERT_TRUE(me.ok()) << me.error().message();
  Credentials now = Saved();
  EXPECT_NE(now.device_id, old.device_id);
  EXPECT_NE(me->user.id, old.user_id);
}

TEST_F(AccountTest, EmailBindingAndRecovery) {
  auto first = MakeAccount();
  const std::string email = "someone@example.com";
  ASSERT_FALSE(first->SendEmailCode(Ctx(), email));
  auto code = be_->EmailCode(email);
  ASSERT_TRUE(code.ok());
  auto bound = first->VerifyEmail(Ctx(), email, *code);
  ASSERT_TRUE(bound.ok()) << bound.error().message();
  EXPECT_FALSE(bound->recovered);
  auto me = first->Me(Ctx());
  ASSERT_TRUE(me.ok());
  EXPECT_EQ(me->user.email.value_or(""), email);
  const std::string user = me->user.id;

  auto wrong = first->VerifyEmail(Ctx(), email, "000000x");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(userMessage(wrong.error()), "验证码错误或已过期");

  // A second installation recovers the account through the same address.
  std::filesystem::remove_all(dirs_.dataDir());
  // With the data folder gone, this account starts without the first one's identity, so getting
  // the same user back below can only come from the e-mail address.
  auto second = MakeAccount();
  ASSERT_FALSE(second->SendEmailCode(Ctx(), email));
  code = be_->EmailCode(email);
  ASSERT_TRUE(code.ok());
  auto recovered = second->VerifyEmail(Ctx(), email, *code);
  ASSERT_TRUE(recovered.ok()) << recovered.error().message();
  EXPECT_TRUE(recovered->recovered);
  // MakeAccount has replaced store_, so this reads what the second installation saved: the
  // recovered user's id.
  EXPECT_EQ(Saved().user_id, user);
  me = second->Me(Ctx());
  ASSERT_TRUE(me.ok());
  EXPECT_EQ(me->user.id, user);
}

TEST_F(AccountTest, VerificationWithoutTokensClearsThemAndRegistersAgain) {
  auto account = MakeAccount();
  ASSERT_TRUE(account->Me(Ctx()).ok());
  // The canned answer reports success but carries no tokens, and count 1 limits it to this one
  // verification.
  Fault({{"path", "/v1/auth/email/verify"}, {"status", 200}, {"count", 1},
         {"body", R"({"recovered":false,"trialBonus":true})"}});
  auto r = account->VerifyEmail(Ctx(), "a@example.com", "123456");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->trial_bonus);
  Credentials cleared = Saved();
  // The tokens and user id are dropped together while the device identity stays. With no refresh
  // token left, the next call has to register, which makes two registrations in all.
  EXPECT_TRUE(cleared.access.empty() && cleared.refresh.empty() && cleared.user_id.empty());
  EXPECT_FALSE(cleared.device_id.empty());

  ASSERT_TRUE(account->Me(Ctx()).ok());
  EXPECT_EQ(Logged("/v1/auth/device").size(), 2u);
}

}  // namespace
}  // namespace orv::app
