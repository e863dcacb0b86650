/*
 * Exercises the signed remote configuration at three levels: the bare signature check, the rules
 * by which a Remote accepts a payload, and the full path over HTTP into the cache on disk. Signer
 * makes a new key pair for each test and the fixture hands its public half to the Remote, so a
 * test can sign whatever it wants accepted. A call that returns an Error counts as successful when
 * that Error is false, hence the many ASSERT_FALSE lines around accept and Refresh.
 */
#include "app/remote/remote.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>

#include "unit/app/test_env.h"

namespace orv::app {
namespace {

using testing::AppEnv;
using testing::LogCapture;
using testing::LoopbackBackend;

std::string b64(const std::string& raw) {
  // Base64 gives 4 characters for every started group of 3 bytes, and EVP_EncodeBlock adds a NUL.
  // For 4 input bytes that is 4 * 2 + 1 = 9 bytes of room.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  // The returned count leaves out the NUL, so this cuts it off (9 to 8 in the example above).
  out.resize(static_cast<size_t>(n));
  return out;
}

// A key pair of the given kind; signs payloads the way the vendor does.
class Signer {
 public:
  // Key generation for "EC" needs the curve name as an extra argument, while kinds such as
  // "ED25519" take none. The std::string makes the comparison look at the text, not at pointers.
  explicit Signer(const char* type = "EC") {
    key_ = std::string(type) == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                     : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  }
  ~Signer() { EVP_PKEY_free(key_); }
  std::string PublicKey() const {
    unsigned char* der = nullptr;
    // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself. The bytes are copied
    // to a string before OPENSSL_free releases it.
    int n = i2d_PUBKEY(key_, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return b64(out);
  }
  std::string Sign(const std::string& payload) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_);
    // The first EVP_DigestSign call has no output buffer and only reports the largest possible
    // length. The second one signs and sets len to the real length, which varies for ECDSA, so the
    // string is shortened afterwards.
    size_t len = 0;
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(payload.data()),
                   payload.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    EVP_MD_CTX_free(md);
    sig.resize(len);
    return b64(sig);
  }
  // The payload travels as a JSON string inside the JSON, not as a nested object. Parsing the
  // envelope therefore gives back exactly the bytes that were signed.
  std::string Envelope(const std::string& payload) const {
    return Json{{"payload", payload}, {"sig", Sign(payload)}}.dump();
  }
  SignedConfig Config(const std::string& payload) const { return {payload, Sign(payload)}; }

 private:
  // Owned: made in the constructor, freed in the destructor.
  EVP_PKEY* key_;
};

const char* kPayloadV3 =
    R"({"version":3,"notice":{"id":"n1","title":"维护通知","body":"今晚维护","url":"https://orvanta.example/n1","minVersionCode":1,"maxVersionCode":null,"platforms":["windows"]},"flags":{"invite":true},"texts":{"home.title":"你好"},"supportEmail":"help@orvanta.example"})";

TEST(VerifyRemote, AcceptsOnlyAnExactSignatureByAnEcdsaKey) {
  Signer ec, other, ed("ED25519");
  const std::string payload = R"({"version":1})";
  const std::string sig = ec.Sign(payload);
  // Each row after the first spoils one input of the genuine call. The row without padding depends
  // on the signature's length: 71 bytes end in one "=", and cutting it must fail, but 72 bytes
  // divide by 3 and have none. Then find gives npos, substr keeps the whole text and the row
  // expects success.
  struct Case {
    const char* what;
    std::string key, payload, sig;
    bool ok;
  } cases[] = {
      {"genuine", ec.PublicKey(), payload, sig, true},
      {"payload changed by one byte, still JSON", ec.PublicKey(), R"({"version":2})", sig, false},
      {"payload with added white space", ec.PublicKey(), payload + " ", sig, false},
      {"signed by another key", other.PublicKey(), payload, sig, false},
      {"signature not base64", ec.PublicKey(), payload, "!!" + sig.substr(2), false},
      {"signature without padding", ec.PublicKey(), payload, sig.substr(0, sig.find('=')), sig.find('=') == std::string::npos},
      {"empty signature", ec.PublicKey(), payload, "", false},
      {"key not base64", "not a key", payload, sig, false},
      {"key not a public key", b64("garbage bytes here"), payload, sig, false},
      {"key of another kind", ed.PublicKey(), payload, sig, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verifyRemote(c.key, c.payload, c.sig), c.ok) << c.what;
  }
}

TEST(VerifyRemote, TheBuiltInKeyIsAP256PublicKey) {
  // A P-256 public key with its algorithm header takes 91 bytes of DER, and 91 bytes make 31
  // groups of 4 characters, or 124.
  ASSERT_EQ(remoteVerifyKey().size(), 124u);
  auto der = DecodeStdBase64(remoteVerifyKey());
  ASSERT_TRUE(der);
  EXPECT_EQ(der->size(), 91u);
}

class RemoteTest : public ::testing::Test {
 protected:
  // Each call builds a new Remote over the same store and key, which is how the tests imitate a
  // restart.
  std::shared_ptr<Remote> make() { return NewRemote(env_.api, env_.store, signer_.PublicKey()); }
  std::string cachePath() const { return env_.store->dir() + "/cache/" + kRemoteCacheFile; }

  // The order matters: env_ takes the backend's address in its constructor, so backend_ must come
  // first.
  LoopbackBackend backend_;
  AppEnv env_{backend_};
  Signer signer_;
};

// The second argument of accept is the version to measure against: 3 against 3 passes, 2 against 3
// is a step back.
TEST_F(RemoteTest, AcceptKeepsVersionOrderAndRefusesBadInput) {
  auto remote = make();
  EXPECT_EQ(remote->Values()->version, 0);
  ASSERT_FALSE(remote->accept(signer_.Config(kPayloadV3), 0));
  auto v3 = remote->Values();
  EXPECT_EQ(v3->version, 3);
  ASSERT_TRUE(v3->notice);
  EXPECT_EQ(v3->notice->title, "维护通知");
  EXPECT_FALSE(v3->notice->max_version_code);
  EXPECT_EQ(v3->flags->at("invite"), true);
  EXPECT_EQ(v3->texts->at("home.title"), "你好");

  // The same version with other content replaces the record; the old copy stays valid.
  ASSERT_FALSE(remote->accept(signer_.Config(R"({"version":3,"supportEmail":"x@y"})"), 3));
  // The new payload names neither notice nor flags, and both are gone: a record is replaced whole,
  // not merged.
  EXPECT_FALSE(remote->Values()->notice);
  EXPECT_FALSE(remote->Values()->flags);
  EXPECT_EQ(v3->notice->id, "n1");

  Error older = remote->accept(signer_.Config(R"({"version":2})"), 3);
  EXPECT_EQ(older.message(), "版本回退");
  // Signed as version 9, then changed to 8. Both are above 3, so only the signature can be the
  // reason for refusal.
  SignedConfig tampered = signer_.Config(R"({"version":9})");
  tampered.payload = R"({"version":8})";
  EXPECT_EQ(remote->accept(tampered, 3).message(), "签名无效");
  // This and the next payload carry good signatures, so they get as far as decoding and fail
  // there: one is no JSON, the other has its version as a string.
  EXPECT_TRUE(remote->accept(signer_.Config("not json"), 3));
  EXPECT_TRUE(remote->accept(signer_.Config(R"({"version":"10"})"), 3));
  // Still the address from the last accepted payload: none of the four refusals touched the
  // record.
  EXPECT_EQ(remote->Values()->support_email, "x@y");
}

TEST_F(RemoteTest, NoticeAndSupportAddressAreCleanedUp) {
  struct Case {
    const char* notice;
    const char* email;
    bool kept;
    const char* url;
    const char* want_email;
  } cases[] = {
      {R"({"id":"a","title":"t","url":"https://x.example/"})", "a@b", true, "https://x.example/", "a@b"},
      {R"({"id":"a","title":"t","url":"http://x.example/"})", "a@b", true, "", "a@b"},
      {R"({"id":"a","title":"t","url":"HTTPS://x.example/"})", "a@b", true, "", "a@b"},
      {R"({"id":"a","title":"t","url":"https:/"})", "", true, "", ""},
      {R"({"id":"a","title":""})", "support.example", false, "", ""},
      {R"({"id":"","title":"t"})", "a@", false, "", "a@"},
      {"null", "no-at-sign", false, "", ""},
  };
  auto remote = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice);
    // The notice goes in without quotes, so the row "null" becomes a JSON null and not a text.
    std::string payload = std::string(R"({"version":1,"notice":)") + c.notice +
                          R"(,"supportEmail":")" + c.email + "\"}";
    // Every row is version 1 measured against 0, so one Remote can take them all in turn.
    ASSERT_FALSE(remote->accept(signer_.Config(payload), 0));
    auto v = remote->Values();
    ASSERT_EQ(v->notice.has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ(v->notice->url, c.url);
    }
    EXPECT_EQ(v->support_email, c.want_email);
  }
}

TEST_F(RemoteTest, RefreshCachesAcceptedAnswersAndTheCacheIsVerifiedAtStart) {
  const std::string envelope = signer_.Envelope(kPayloadV3);
  backend_.Answer("/v1/app/config", 200, envelope);
  auto remote = make();
  ASSERT_FALSE(remote->Refresh(Context()));
  EXPECT_EQ(remote->Values()->version, 3);
  EXPECT_EQ(testing::ReadFile(cachePath()), envelope);  // as the backend sent it

  // A restart applies the cache before any network traffic.
  EXPECT_EQ(make()->Values()->version, 3);

  // A cache edited by hand is not applied: nothing until the backend answers.
  std::string edited = envelope;
  // The edit leaves valid JSON of the same length, because WriteCacheRaw refuses broken JSON. What
  // fails at the next start is the signature.
  edited.replace(edited.find("今晚维护"), std::string("今晚维护").size(), "明晚维护");
  ASSERT_FALSE(env_.store->WriteCacheRaw(kRemoteCacheFile, edited));
  auto fresh = make();
  EXPECT_EQ(fresh->Values()->version, 0);
  EXPECT_FALSE(fresh->Values()->notice);
  EXPECT_FALSE(fresh->Values()->flags);
  EXPECT_FALSE(fresh->Values()->texts);
}

// A refused configuration is logged and a 404 passes silently; in both cases Refresh reports no
// error.
TEST_F(RemoteTest, RejectedAndUnpublishedAnswersChangeNothing) {
  backend_.Answer("/v1/app/config", 200, signer_.Envelope(kPayloadV3));
  auto remote = make();
  ASSERT_FALSE(remote->Refresh(Context()));
  const std::string cached = testing::ReadFile(cachePath());

  // In the bad signature row the signature is well formed and made with the right key, but over
  // "x". Version 7 would be new enough, so the version check cannot be what refuses it.
  struct Case {
    const char* what;
    int status;
    std::string body;
    const char* log;  // nullptr: no log line at all
  } cases[] = {
      {"older version", 200, signer_.Envelope(R"({"version":2})"), "热更新配置未采用：版本回退\n"},
      {"bad signature", 200, Json{{"payload", R"({"version":7})"}, {"sig", signer_.Sign("x")}}.dump(),
       "热更新配置未采用：签名无效\n"},
      {"nothing published", 404, R"({"error":"not_found"})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backend_.Answer("/v1/app/config", c.status, c.body);
    // Made anew in each round, so the text holds this case's lines alone.
    LogCapture logs;
    EXPECT_FALSE(remote->Refresh(Context()));
    std::string text = logs.Text();
    if (c.log == nullptr) {
      EXPECT_EQ(text, "");
    } else {
      // substr throws when the start lies past the end, so a short text has to stop the test here.
      ASSERT_GE(text.size(), 20u);
      EXPECT_EQ(text.substr(20), c.log);  // after the date and time
    }
    EXPECT_EQ(remote->Values()->version, 3);
    EXPECT_EQ(testing::ReadFile(cachePath()), cached);
  }

  // Other failures go to the caller, which logs them.
  backend_.Answer("/v1/app/config", 500, "{}");
  EXPECT_TRUE(remote->Refresh(Context()));
  EXPECT_EQ(remote->Values()->version, 3);
}

}  // namespace
}  // namespace orv::app
