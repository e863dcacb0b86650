// Smoke tests of the stand-in backend through real HTTPS: the app's own tests
// exercise it in depth, these pin what those tests rely on.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fstream>
#include <set>
#include <sstream>

#include "support/devbackend_process.h"

namespace orv::testsupport {
namespace {

using nlohmann::json;

// A failed start is recorded but doesn't end the test, so callers must ASSERT the pointer before
// using it. Each test starts its own backend and so begins without another test's accounts, faults
// or publications.
std::unique_ptr<DevbackendProcess> StartBackend(const std::vector<std::string>& args = {}) {
  auto p = DevbackendProcess::Start(args);
  if (!p) {
    ADD_FAILURE() << p.error().message();
    return nullptr;
  }
  return std::move(*p);
}

// An empty key means the device sends no deviceKey at all, which Register tells apart from sending
// an empty one.
struct Device {
  std::string id;
  std::string secret;
  std::string key;
};

// The returned reply holds the userId and the token pair that the tests pass on to later calls.
// The EXPECT doesn't stop on a refusal, so the error body is then returned in place of tokens.
json Register(DevbackendProcess& be, const Device& d) {
  json body{{"deviceId", d.id}, {"secret", d.secret}};
  if (!d.key.empty()) body["deviceKey"] = d.key;
  HttpReply r = be.Call("POST", "/v1/auth/device", body.dump());
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  return r.Json();
}

// The two devices differ in id, secret and key, so registering both gives two separate accounts.
// The recovery and invitation tests depend on that.
const Device kDeviceA{"0f8fad5b-d9cb-469f-a165-70867728950e", "c2VjcmV0LW9mLWRldmljZS1hLXdoaWNoLWlzLWxvbmc", "machine-a"};
const Device kDeviceB{"7c9e6679-7425-40de-944b-e07fc1f90ae7", "c2VjcmV0LW9mLWRldmljZS1iLXdoaWNoLWlzLWxvbmc", "machine-b"};

// A file that can't be opened gives an empty string and no failure here. For the verify key that
// shows up later, when d2i_PUBKEY returns null.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Trailing newlines and spaces go first, because the padding count below looks at the very last
// characters and a newline would hide the '='.
std::string Unbase64(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  // Decoding yields 3 bytes for each 4 characters, so a buffer as long as the input is always
  // large enough.
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  // Malformed text, or a length that isn't a multiple of 4, makes the decoder return -1, and the
  // result is an empty string.
  if (n < 0) return {};
  size_t pad = 0;
  while (pad < 2 && s.size() > pad && s[s.size() - 1 - pad] == '=') ++pad;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here. "TWE=" gives n
  // = 3 and pad = 1, leaving the 2 bytes "Ma"; keeping the extra byte would corrupt a signature.
  out.resize(n - pad);
  return out;
}

// What the service's allow-list accepts, as far as a backend document goes.
void ExpectSanitizerShape(const json& doc) {
  // The name sets are closed: a new key in the backend's document fails here until it is added.
  // They only reject unknown names, so a missing section has to be checked separately.
  const std::set<std::string> top = {"log", "stats", "policy", "dns", "inbounds", "outbounds", "routing"};
  for (const auto& [k, v] : doc.items()) EXPECT_TRUE(top.count(k)) << k;
  ASSERT_TRUE(doc["inbounds"].is_array());
  // ASSERT in this helper returns from the helper only; the calling test carries on with its own
  // checks.
  ASSERT_EQ(doc["inbounds"].size(), 1u);
  const json& in = doc["inbounds"][0];
  const std::set<std::string> inbound = {"tag", "port", "protocol", "settings", "sniffing"};
  for (const auto& [k, v] : in.items()) EXPECT_TRUE(inbound.count(k)) << k;
  EXPECT_EQ(in["protocol"], "tun");
  // The name set above admits "port", so its absence on the tun inbound needs a check of its own.
  EXPECT_FALSE(in.contains("port"));
  const std::set<std::string> settings = {"name", "mtu", "gateway", "dns", "autoSystemRoutingTable",
                                          "autoSystemWfpBlockLeak"};
  for (const auto& [k, v] : in["settings"].items()) EXPECT_TRUE(settings.count(k)) << k;
  const std::set<std::string> protocols = {"vless", "freedom", "blackhole", "dns"};
  // Exactly one outbound may carry the tag "proxy": with none there is nothing to swap for another
  // node, and with two the choice would be ambiguous.
  int proxies = 0;
  for (const json& ob : doc["outbounds"]) {
    EXPECT_TRUE(protocols.count(ob.value("protocol", ""))) << ob.dump();
    if (ob.value("tag", "") == "proxy") ++proxies;
  }
  EXPECT_EQ(proxies, 1);
  // The loop over the top-level names would pass a document without these, so the stats section
  // and both outbound counters are required explicitly.
  EXPECT_TRUE(doc.contains("stats"));
  EXPECT_TRUE(doc["policy"]["system"]["statsOutboundUplink"].get<bool>());
  EXPECT_TRUE(doc["policy"]["system"]["statsOutboundDownlink"].get<bool>());
}

TEST(Devbackend, TokensRenewAndRefusalsCarryCodes) {
  auto be = StartBackend({"--token-ttl", "60"});
  ASSERT_TRUE(be);
  // This ping is request 0 in the backend's log and the registration is request 1. The log check
  // at the end reads index 1, so a call added before the registration would shift it.
  HttpReply ping = be->Call("GET", "/v1/ping");
  EXPECT_EQ(ping.Json()["service"], "orvanta");

  json t = Register(*be, kDeviceA);
  EXPECT_EQ(t["accessExpiresIn"], 60);
  const std::string access = t["accessToken"];
  HttpReply me = be->Call("GET", "/v1/me", "", access);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.Json()["user"]["id"], t["userId"]);
  EXPECT_EQ(me.Json()["subscription"]["planId"], "trial");
  EXPECT_TRUE(me.Json()["subscription"]["active"].get<bool>());

  // The same device id with another secret is someone else.
  Device impostor = kDeviceA;
  // Only the secret changes, so the 403 can come from nothing but the mismatch with the one
  // registered for this id.
  impostor.secret = kDeviceB.secret;
  EXPECT_EQ(be->Call("POST", "/v1/auth/device", json{{"deviceId", impostor.id}, {"secret", impostor.secret}}.dump())
                .status,
            403);

  // A refresh token works once; the old access token dies with the pair.
  const std::string refresh_body = json{{"refreshToken", t["refreshToken"]}}.dump();
  HttpReply renewed = be->Call("POST", "/v1/auth/refresh", refresh_body);
  ASSERT_EQ(renewed.status, 200);
  EXPECT_EQ(renewed.Json()["userId"], t["userId"]);
  // The same body is sent a second time, so the only difference from the accepted call is that the
  // token has been spent.
  HttpReply again = be->Call("POST", "/v1/auth/refresh", refresh_body);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.Json()["error"], "invalid_refresh_token");
  // This token had a lifetime of 60 seconds and hasn't been expired yet, so the 401 shows that the
  // refresh revoked it.
  EXPECT_EQ(be->Call("GET", "/v1/me", "", access).status, 401);

  // Control calls return an Error that converts to true on failure, hence ASSERT_FALSE for
  // success.
  ASSERT_FALSE(be->ExpireTokens());
  // The renewed token is used because the first one is already revoked and couldn't show the
  // separate token_expired code.
  HttpReply expired = be->Call("GET", "/v1/me", "", renewed.Json()["accessToken"]);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.Json()["error"], "token_expired");
  EXPECT_EQ(be->Call("GET", "/v1/me").status, 401);

  // The log shows what was sent, never a token or a secret.
  auto log = be->Requests();
  ASSERT_TRUE(log);
  const std::string text = log->dump();
  EXPECT_EQ(text.find(access), std::string::npos);
  EXPECT_EQ(text.find(kDeviceA.secret), std::string::npos);
  // The device key does appear in the log, unlike the secret, and auth reads "none" because
  // registration sends no access token.
  json first_register = (*log)["requests"][1];
  EXPECT_EQ(first_register["path"], "/v1/auth/device");
  EXPECT_EQ(first_register["body"]["deviceKey"], "machine-a");
  EXPECT_EQ(first_register["auth"], "none");
  EXPECT_FALSE(be->Stop()) << "SIGTERM must end it cleanly";
}

TEST(Devbackend, FaultsAndDeadBases) {
  auto be = StartBackend({"--bases", "2"});
  ASSERT_TRUE(be);
  ASSERT_EQ(be->base_urls().size(), 2u);
  // This fault has a count of 1 and is used up by the first ping. The next one has no count and is
  // bound to base 1, so it stays until Reset and leaves base 0 alone.
  ASSERT_FALSE(be->AddFault({{"path", "/v1/ping"}, {"status", 403}, {"error", "account_disabled"}, {"count", 1}}));
  ASSERT_FALSE(be->AddFault({{"path", "/v1/plans"}, {"status", 502}, {"base", 1}}));
  HttpReply refused = be->Call("GET", "/v1/ping");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Json()["error"], "account_disabled");
  EXPECT_EQ(be->Call("GET", "/v1/ping").status, 200) << "count 1 spends the fault";
  EXPECT_EQ(be->Call("GET", "/v1/plans", "", "", 0).status, 200);
  EXPECT_EQ(be->Call("GET", "/v1/plans", "", "", 1).status, 502);

  // Both modes must look the same to the client: status 0 and an error text, with no HTTP reply.
  // The second SetDead replaces the first without a Reset between them.
  for (const char* mode : {"refuse", "close"}) {
    ASSERT_FALSE(be->SetDead(mode, 0));
    HttpReply dead = be->Call("GET", "/v1/ping", "", "", 0);
    EXPECT_EQ(dead.status, 0) << mode;
    EXPECT_FALSE(dead.error.empty()) << mode;
    EXPECT_EQ(be->Call("GET", "/v1/ping", "", "", 1).status, 200) << "the other base lives on";
  }
  // Reset must undo both kinds of state: base 0 answers again after "close", and the plans fault
  // on base 1, which had no count to run out, is gone.
  ASSERT_FALSE(be->Reset());
  EXPECT_EQ(be->Call("GET", "/v1/ping", "", "", 0).status, 200);
  EXPECT_EQ(be->Call("GET", "/v1/plans", "", "", 1).status, 200);
  EXPECT_EQ(be->Call("GET", "/generate_204").status, 204);
}

TEST(Devbackend, ConfigsFitTheAllowListAndCarryTheNode) {
  auto be = StartBackend();
  ASSERT_TRUE(be);
  // The outbound is given without a tag, so the "proxy" tag checked below must have been added by
  // the backend. An empty vnext is enough, since no engine runs the document here.
  json vless{{"protocol", "vless"}, {"settings", {{"vnext", json::array()}}}};
  ASSERT_FALSE(be->SetNodes(json::array({{{"id", "sg 1&x"}, {"name", "新加坡"}, {"region", "SG"}, {"ipv6", true},
                                          {"outbound", vless}}})));
  const std::string token = Register(*be, kDeviceA)["accessToken"];
  json nodes = be->Call("GET", "/v1/nodes", "", token).Json()["nodes"];
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]["outbound"]["tag"], "proxy") << "offline amendment swaps the element tagged proxy";
  for (const char* mode : {"global", "smart"}) {
    // The id "sg 1&x" has to be percent-encoded. A bare '&' would end the node parameter at "sg 1"
    // and turn "x" into a parameter of its own.
    HttpReply r = be->Call("GET", std::string("/v1/client/config?mode=") + mode + "&node=sg%201%26x&platform=windows",
                           "", token);
    ASSERT_EQ(r.status, 200) << r.body;
    json doc = r.Json()["config"];
    ExpectSanitizerShape(doc);
    // The node was published with ipv6 true, and the DNS strategy has to allow both address
    // families for it.
    EXPECT_EQ(doc["dns"]["queryStrategy"], "UseIP");
    // ExpectSanitizerShape has already required exactly one outbound tagged proxy, so this loop
    // can't pass by finding none.
    for (const json& ob : doc["outbounds"]) {
      if (ob["tag"] == "proxy") {
        EXPECT_EQ(ob["protocol"], "vless");
      }
    }
  }
  // The token is the one that worked above, so the 404 is about the unknown node and not about
  // authorization.
  EXPECT_EQ(be->Call("GET", "/v1/client/config?mode=smart&node=nope&platform=windows", "", token).status, 404);
}

TEST(Devbackend, PublicationsVerifyWithTheDevKey) {
  auto be = StartBackend();
  ASSERT_TRUE(be);
  json values{{"version", 7}, {"notice", nullptr}, {"flags", {{"purchase", false}}}, {"texts", json::object()},
              {"supportEmail", "help@orvanta.example"}};
  ASSERT_FALSE(be->PublishRemoteValues(values));
  json signed_config = be->Call("GET", "/v1/app/config").Json();
  // The payload is a JSON document carried as a string. The signature covers those exact bytes, so
  // it is parsed only to read the version and never dumped again for verification.
  EXPECT_EQ(json::parse(signed_config["payload"].get<std::string>())["version"], 7);

  const std::string spki = Unbase64(ReadFile(std::string(ORVANTA_TEST_SOURCE_DIR) +
                                             "/tools/devbackend/dev-verify-key.DEV-ONLY.b64"));
  // d2i_PUBKEY moves the pointer it is given past the bytes it read, so it gets a copy. The key it
  // returns belongs to the caller.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(spki.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  ASSERT_NE(key, nullptr);
  const std::string payload = signed_config["payload"];
  const std::string sig = Unbase64(signed_config["sig"]);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
  // Only a return of 1 means a valid signature; a mismatch gives 0 and other errors may be
  // negative, so the result is compared with 1 and not tested for truth.
  EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(payload.data()), payload.size()),
            1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);

  // Before anything is published the endpoint answers 404; this must run ahead of PublishRelease.
  EXPECT_EQ(be->Call("GET", "/v1/app/windows/latest").status, 404);
  ASSERT_FALSE(be->PublishRelease({{"versionCode", 6}, {"versionName", "0.1.5"}, {"size", 300000}}));
  json latest = be->Call("GET", "/v1/app/windows/latest").Json();
  EXPECT_EQ(latest["arches"]["amd64"]["url"], latest["url"]);
  const std::string url = latest["url"];
  // rfind with position 0 matches only at the start, so this is a prefix test: the download must
  // come from this backend's own base.
  ASSERT_EQ(url.rfind(be->base_url() + "/download/", 0), 0u) << url;
  // The published URL is absolute, so it is fetched with HttpCall and the backend's CA file
  // instead of a path through Call.
  HttpReply installer = HttpCall("GET", url, "", {}, be->ca_file(), 30000);
  ASSERT_EQ(installer.status, 200);
  ASSERT_EQ(installer.body.size(), 300000u);
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(installer.body.data(), installer.body.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  // Each byte becomes two lower-case digits, high half first: 0xaf gives "af". The comparison
  // below is case-sensitive, so the backend must publish the hash in lower case.
  for (unsigned i = 0; i < len; ++i) {
    static const char* d = "0123456789abcdef";
    hex += d[digest[i] >> 4];
    hex += d[digest[i] & 15];
  }
  EXPECT_EQ(latest["sha256"], hex);
}

TEST(Devbackend, EmailRecoveryMovesTheDeviceToTheEarlierAccount) {
  auto be = StartBackend();
  ASSERT_TRUE(be);
  json a = Register(*be, kDeviceA);
  const std::string email = "someone@example.org";
  ASSERT_EQ(be->Call("POST", "/v1/auth/email/code", json{{"email", email}}.dump(), a["accessToken"]).status, 200);
  auto code = be->EmailCode(email);
  ASSERT_TRUE(code);
  // The wrong code is tried before the right one, which shows that a failed attempt doesn't use up
  // the code that was sent.
  HttpReply wrong = be->Call("POST", "/v1/auth/email/verify", json{{"email", email}, {"code", "x"}}.dump(),
                             a["accessToken"]);
  EXPECT_EQ(wrong.Json()["error"], "invalid_code");
  json bound = be->Call("POST", "/v1/auth/email/verify", json{{"email", email}, {"code", *code}}.dump(),
                        a["accessToken"])
                   .Json();
  // Nobody held this address before, so the device keeps its account and earns the trial bonus.
  EXPECT_EQ(bound["recovered"], false);
  EXPECT_EQ(bound["trialBonus"], true);
  EXPECT_EQ(bound["userId"], a["userId"]);

  json b = Register(*be, kDeviceB);
  // The recovery checks below would prove nothing if both devices already shared an account.
  ASSERT_NE(b["userId"], a["userId"]);
  ASSERT_EQ(be->Call("POST", "/v1/auth/email/code", json{{"email", email}}.dump(), b["accessToken"]).status, 200);
  // Device B asked for a code of its own, so the code is read again after that request and not
  // reused from device A.
  json recovered = be->Call("POST", "/v1/auth/email/verify", json{{"email", email}, {"code", *be->EmailCode(email)}}.dump(),
                            b["accessToken"])
                       .Json();
  EXPECT_EQ(recovered["recovered"], true);
  EXPECT_EQ(recovered["trialBonus"], false);
  EXPECT_EQ(recovered["userId"], a["userId"]);
  // The access token from the recovery reply is used, not the one B registered with, to show that
  // the new token itself belongs to A's account.
  json me = be->Call("GET", "/v1/me", "", recovered["accessToken"]).Json();
  EXPECT_EQ(me["user"]["id"], a["userId"]);
  EXPECT_EQ(me["user"]["email"], email);
}

TEST(Devbackend, OrdersInvitationsAndSubscriptionLinks) {
  auto be = StartBackend();
  ASSERT_TRUE(be);
  json a = Register(*be, kDeviceA);
  json b = Register(*be, kDeviceB);
  const std::string ta = a["accessToken"], tb = b["accessToken"];

  const std::string code_a = be->Call("GET", "/v1/invite", "", ta).Json()["code"];
  struct Case {
    std::string code;
    std::string token;
    int status;
    std::string error;
  } cases[] = {
      {code_a, ta, 409, "invite_self"},
      {"ZZZZZZ", tb, 404, "invite_code_invalid"},
      {code_a, tb, 200, ""},
      {code_a, tb, 409, "invite_already"},
  };
  // The cases run in order and share state: the third redeems A's code for B, and only because of
  // that does the same request in the fourth get 409.
  for (const Case& c : cases) {
    HttpReply r = be->Call("POST", "/v1/invite/redeem", json{{"code", c.code}}.dump(), c.token);
    EXPECT_EQ(r.status, c.status) << c.code << " " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.Json()["error"], c.error);
    }
  }
  EXPECT_TRUE(be->Call("GET", "/v1/invite", "", tb).Json()["pendingBonus"].get<bool>());

  HttpReply order = be->Call("POST", "/v1/orders", json{{"planId", "quarterly"}, {"chain", "tron"}, {"token", "USDT"}}.dump(), tb);
  ASSERT_EQ(order.status, 200) << order.body;
  const std::string id = order.Json()["id"];
  EXPECT_EQ(order.Json()["status"], "pending");
  // The amount is a string and only its start is compared, so further digits may follow: "27.0013"
  // passes, "27.10" does not.
  EXPECT_EQ(order.Json()["amount"].get<std::string>().rfind("27.00", 0), 0u);
  EXPECT_EQ(be->Call("POST", "/v1/orders", json{{"planId", "quarterly"}, {"chain", "tron"}, {"token", "USDC"}}.dump(), tb)
                .status,
            400)
      << "USDC is not offered on tron";
  // Payment is what moves the order from pending to paid, gives B the quarterly plan and, because
  // B redeemed A's code earlier, counts one reward for A.
  ASSERT_FALSE(be->PayOrder(id));
  EXPECT_EQ(be->Call("GET", "/v1/orders/" + id, "", tb).Json()["status"], "paid");
  EXPECT_EQ(be->Call("GET", "/v1/orders/" + id, "", ta).status, 404) << "orders are private";
  json sub = be->Call("GET", "/v1/me", "", tb).Json()["subscription"];
  EXPECT_EQ(sub["planId"], "quarterly");
  EXPECT_EQ(be->Call("GET", "/v1/invite", "", ta).Json()["rewardedCount"], 1);

  const std::string link = be->Call("GET", "/v1/sub", "", tb).Json()["url"];
  // No access token is sent: the link alone grants access, which is why a reset has to make the
  // old one answer 404.
  EXPECT_EQ(HttpCall("GET", link, "", {}, be->ca_file()).status, 200);
  const std::string fresh = be->Call("POST", "/v1/sub/reset", "", tb).Json()["url"];
  EXPECT_NE(fresh, link);
  EXPECT_EQ(HttpCall("GET", link, "", {}, be->ca_file()).status, 404);
}

}  // namespace
}  // namespace orv::testsupport
