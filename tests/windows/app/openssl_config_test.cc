// OpenSSL reads no configuration file in our programs: with OPENSSL_CONF naming
// a broken file, or one that would load a module, a program that first calls
// KeepOpenSslFromReadingConfig (as both mains do) still makes TLS contexts and
// digests, and loads nothing. OpenSSL decides once per process, so each case
// runs in children (this program again, told what to do by
// ORVANTA_TEST_OPENSSL_CHILD); a control child that lets OpenSSL read the file
// shows the planted one would bite. (OpenSSL 3.0 ignores a file it cannot
// parse when it reads its default one, so the broken file has no control.)
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/wide.h"
#include "engine/transport/tls_roots.h"
#include "platform/openssl_config.h"
#include "windows/app/win_test_util.h"

namespace orv {
namespace {

// What a program of ours does with OpenSSL: a client context with the system's
// roots, and a digest.
bool tlsAndCryptoWork() {
  auto ctx = engine::NewTlsClientContext("");
  if (!ctx) return false;
  SSL_CTX_free(*ctx);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  return EVP_Digest("abc", 3, md, &len, EVP_sha256(), nullptr) == 1 && len == 32 && md[0] == 0xba;
}

TEST(OpenSslConfigChild, Run) {
  const char* mode = std::getenv("ORVANTA_TEST_OPENSSL_CHILD");
  if (mode == nullptr) GTEST_SKIP() << "run by OpenSslConfig's cases only";
  if (std::string(mode) == "keep") {
    platform::KeepOpenSslFromReadingConfig();
    EXPECT_TRUE(tlsAndCryptoWork());
  } else {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);  // OpenSSL's own default
    EXPECT_FALSE(tlsAndCryptoWork());
  }
}

struct ConfigFile {
  const char* name;
  std::string text;  // "%s" stands for the planted module's path
  bool bitesWhenRead;
};

void PrintTo(const ConfigFile& file, std::ostream* os) { *os << file.name; }

class OpenSslConfig : public testing::TestWithParam<ConfigFile> {
 protected:
  // Runs a child in `mode` with OPENSSL_CONF naming the case's file: whether it
  // passed, and whether the planted module was loaded.
  std::pair<bool, bool> runChild(const char* mode) {
    std::filesystem::path conf = dir_.path() / L"openssl.cnf", mark = dir_.path() / L"loaded";
    // Forward slashes: a backslash escapes the next character in the file.
    std::string module = Narrow((wintest::ProgramFolder() / L"orv_planted_module.dll").generic_wstring());
    std::string text = GetParam().text;
    if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, module);
    FILE* f = _wfopen(conf.c_str(), L"wb");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    std::filesystem::remove(mark);
    wintest::ScopedEnv file(L"OPENSSL_CONF", conf.wstring());
    wintest::ScopedEnv marker(L"ORVANTA_TEST_PLANTED_MARK", mark.wstring());
    wintest::ScopedEnv child(L"ORVANTA_TEST_OPENSSL_CHILD", Widen(mode));
    int code = wintest::RunHelper(L"win_openssl_config_test.exe", L"--gtest_filter=OpenSslConfigChild.Run", 60000);
    return {code == 0, std::filesystem::exists(mark)};
  }
  wintest::TempFolder dir_{L"osslconf"};
};

TEST_P(OpenSslConfig, ChangesNothingInOurPrograms) {
  auto [works, loaded] = runChild("keep");
  EXPECT_TRUE(works);
  EXPECT_FALSE(loaded) << "the planted module was loaded";
  if (GetParam().bitesWhenRead) {
    auto [readWorks, readLoaded] = runChild("read");
    EXPECT_TRUE(readWorks) << "read, the file does not break OpenSSL: the case shows nothing";
    EXPECT_TRUE(readLoaded) << "read, the file does not load the planted module";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, OpenSslConfig,
    testing::Values(ConfigFile{"broken", "this is [not an openssl.cnf\n= = =\n[unterminated\n", false},
                    // A provider from a module of its own, and every algorithm asked of it.
                    ConfigFile{"planted",
                               "openssl_conf = init\n"
                               "[init]\nproviders = provs\nalg_section = algs\n"
                               "[provs]\nplanted = planted_sect\n"
                               "[planted_sect]\nmodule = %s\nactivate = 1\n"
                               "[algs]\ndefault_properties = provider=planted\n",
                               true}),
    [](const testing::TestParamInfo<ConfigFile>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv
