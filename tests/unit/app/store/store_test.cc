/*
 * Runs the Store on real files: settings, credentials, cached documents and the machine key. The
 * Store picks its folder from environment variables when it opens, so each test creates its
 * AppDirs before it calls mustOpen. Opening a second Store on the same folder plays the part of a
 * restart and shows what really reached the disk. As elsewhere, a false Error means success.
 */
#include "app/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "unit/app/app_test_env.h"
#include "platform/data_protection.h"

namespace orv::app {
namespace {

using testing::AppDirs;
using testing::ReadAll;
using testing::WriteAll;
namespace fs = std::filesystem;

// ASSERT macros need a function returning void, so a failure is recorded with EXPECT and a null
// pointer goes back, on which the caller can stop.
std::shared_ptr<Store> mustOpen(const StoreOptions& o = {}) {
  auto s = OpenStore(o);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : nullptr;
}

// Modes are compared exactly: "Global" and "smart " with a trailing space both fall back to
// "smart". An empty or missing node becomes "auto".
TEST(Store, SettingsFileIsNormalisedAtOpen) {
  struct Case {
    const char* file;  // nullptr: no settings.json
    const char* mode;
    const char* node;
  } cases[] = {
      {nullptr, "smart", "auto"},
      {"not json", "smart", "auto"},
      {"{}", "smart", "auto"},
      {R"({"mode":"global","nodeId":"n1"})", "global", "n1"},
      {R"({"mode":"Global"})", "smart", "auto"},
      {R"({"mode":"smart "})", "smart", "auto"},
      {R"({"mode":"tunnel"})", "smart", "auto"},
      {R"({"mode":"global","nodeId":""})", "global", "auto"},
      {R"({"mode":null,"nodeId":null})", "smart", "auto"},
      // A member of the wrong type spoils only itself.
      {R"({"mode":"global","nodeId":7})", "global", "auto"},
      {R"(["global"])", "smart", "auto"},
  };
  for (const auto& c : cases) {
    // A new root for each row, so no settings file is left over from the row before.
    AppDirs dirs;
    if (c.file) {
      // The data folder does not exist until a Store opens, and the file has to be there before
      // that.
      fs::create_directories(dirs.dataDir());
      WriteAll(dirs.dataDir() + "/settings.json", c.file);
    }
    auto store = mustOpen();
    ASSERT_TRUE(store);
    auto s = store->Settings();
    EXPECT_EQ(s.mode, c.mode) << (c.file ? c.file : "(none)");
    EXPECT_EQ(s.node_id, c.node) << (c.file ? c.file : "(none)");
    EXPECT_EQ(fs::exists(dirs.dataDir() + "/settings.json"), c.file != nullptr)
        << "opening never writes";
    // Unlike the settings file, the cache folder is created by opening.
    EXPECT_TRUE(fs::is_directory(dirs.dataDir() + "/cache"));
  }
}

// The folder is looked for in the order LOCALAPPDATA, XDG_CONFIG_HOME, then .config under HOME.
// The test removes them one by one, and with none left opening must fail.
TEST(Store, DataFolderFallsBackToUserConfigFolder) {
  AppDirs dirs;
  ::unsetenv("LOCALAPPDATA");
  const char* home = std::getenv("HOME");
  // Copied because a later setenv may invalidate the pointer from getenv. After that, home only
  // tells whether the variable was set.
  std::string saved_home = home ? home : "";

  ::setenv("XDG_CONFIG_HOME", (dirs.root() + "/xdg").c_str(), 1);
  auto store = mustOpen();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->dir(), dirs.root() + "/xdg/Orvanta");

  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", (dirs.root() + "/home").c_str(), 1);
  store = mustOpen();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->dir(), dirs.root() + "/home/.config/Orvanta");
  EXPECT_TRUE(fs::is_directory(dirs.root() + "/home/.config/Orvanta/cache"));
  // Every folder created on the way must be closed to other users, the parent .config included.
  for (const char* made : {"/home/.config", "/home/.config/Orvanta", "/home/.config/Orvanta/cache"}) {
    struct stat st{};
    ASSERT_EQ(::stat((dirs.root() + made).c_str(), &st), 0);
    // st_mode also carries the file type, and the mask leaves the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }

  ::unsetenv("HOME");
  EXPECT_FALSE(OpenStore().ok());
  // The environment belongs to the whole process, so later tests need HOME back.
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(Store, UpdateSettingsWritesCompactRecordAndKeepsChangeWhenWriteFails) {
  AppDirs dirs;
  auto store = mustOpen();
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->UpdateSettings([](Settings& s) { s.mode = "global"; }));
  // No apiBase or seenNotice here: members that are empty are left out of the file.
  EXPECT_EQ(ReadAll(dirs.dataDir() + "/settings.json"), R"({"mode":"global","nodeId":"auto"})");

  ASSERT_FALSE(store->UpdateSettings([](Settings& s) {
    s.api_base = "https://a.test";
    s.seen_notice = "n-7";
  }));
  const std::string written =
      R"({"mode":"global","nodeId":"auto","apiBase":"https://a.test","seenNotice":"n-7"})";
  EXPECT_EQ(ReadAll(dirs.dataDir() + "/settings.json"), written);

  // A folder in the temporary file's place makes the write fail.
  fs::create_directories(dirs.dataDir() + "/settings.json.tmp/blocker");
  // The subfolder keeps the blocking folder non-empty, so removing it as if it were a plain file
  // or an empty folder cannot clear the way.
  Error err = store->UpdateSettings([](Settings& s) { s.node_id = "n9"; });
  EXPECT_TRUE(err);
  // The change is made in memory whether or not it can be saved, so the running app goes on with
  // "n9".
  EXPECT_EQ(store->Settings().node_id, "n9");
  EXPECT_EQ(ReadAll(dirs.dataDir() + "/settings.json"), written) << "old file stays whole";
  EXPECT_EQ(mustOpen()->Settings().node_id, "auto") << "the change is lost at restart";
}

// Writes go to a .tmp file that is then renamed over the real one. Readers look at the real name
// only, so a half-written .tmp does no harm.
TEST(Store, LeftoverTemporaryFilesAreNeverRead) {
  AppDirs dirs;
  auto store = mustOpen();
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->UpdateSettings([](Settings& s) { s.mode = "global"; }));
  Credentials creds;
  creds.device_id = "d-1";
  creds.secret = "s-1";
  ASSERT_FALSE(store->SaveCredentials(creds));

  // A crash after writing the new bytes but before the rename leaves these behind.
  WriteAll(dirs.dataDir() + "/settings.json.tmp", R"({"mode":"sm)");
  WriteAll(dirs.dataDir() + "/account.dat.tmp", "half a blob");

  auto reopened = mustOpen();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Settings().mode, "global");
  Credentials loaded;
  ASSERT_FALSE(reopened->LoadCredentials(loaded));
  EXPECT_EQ(loaded, creds);

  ASSERT_FALSE(reopened->UpdateSettings([](Settings& s) { s.node_id = "n2"; }));
  // The next write reuses the leftover's name and renames it away, so nothing has to clean up at
  // start.
  EXPECT_FALSE(fs::exists(dirs.dataDir() + "/settings.json.tmp"));
  EXPECT_EQ(ReadAll(dirs.dataDir() + "/settings.json"), R"({"mode":"global","nodeId":"n2"})");
}

TEST(Store, CredentialsAreProtectedForTheUser) {
  AppDirs dirs;
  auto store = mustOpen();
  ASSERT_TRUE(store);
  Credentials creds{.device_id = "0b7c9a52-1f0e-4b8e-9d3c-2a6f4e1b7c90",
                    .secret = "very-secret-device-secret-that-must-not-leak",
                    .user_id = "u1",
                    .access = "acc",
                    .access_exp = 1700000000000,
                    .refresh = "ref"};
  ASSERT_FALSE(store->SaveCredentials(creds));

  std::string blob = ReadAll(dirs.dataDir() + "/account.dat");
  // Not even the member name may be readable, which shows that the whole JSON text is encrypted
  // and not just its values.
  EXPECT_EQ(blob.find("secret"), std::string::npos);
  EXPECT_EQ(blob.find(creds.secret), std::string::npos);
  // Unprotecting by hand pins the exact text inside the file: member names, their order and the
  // number format.
  auto plain = store->unprotect(blob);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain,
            R"({"deviceId":"0b7c9a52-1f0e-4b8e-9d3c-2a6f4e1b7c90","secret":"very-secret-device-secret-that-must-not-leak","userId":"u1","access":"acc","accessExp":1700000000000,"refresh":"ref"})");

  struct stat st{};
  // The first protect call created this key, since the test itself puts none there.
  ASSERT_EQ(::stat((dirs.root() + "/keys/user.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  Credentials loaded;
  ASSERT_FALSE(store->LoadCredentials(loaded));
  EXPECT_EQ(loaded, creds);

  // Another user's key (or another machine's) cannot open the file.
  dirs.UseKeyDir("other-user-keys");
  // loaded still holds the values of the good load above, so the last check proves that a failed
  // load clears it.
  Error err = store->LoadCredentials(loaded);
  EXPECT_TRUE(err);
  EXPECT_EQ(loaded, Credentials{});
}

// Empty input is turned down before any key work, in both directions. The missing keys folder is
// the proof, as using the key would have created it.
TEST(Store, EmptyDataIsInvalidWithoutTouchingTheKey) {
  AppDirs dirs;
  auto store = mustOpen();
  ASSERT_TRUE(store);
  WriteAll(dirs.dataDir() + "/account.dat", "");
  Credentials loaded;
  Error err = store->LoadCredentials(loaded);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.code(), platform::kErrorInvalidData);
  EXPECT_EQ(store->protect("").error().code(), platform::kErrorInvalidData);
  EXPECT_FALSE(fs::exists(dirs.root() + "/keys")) << "the key was not created or read";

  // Not empty, so it passes the first check and fails when it is decrypted.
  WriteAll(dirs.dataDir() + "/account.dat", std::string(40, 'x'));
  EXPECT_TRUE(store->LoadCredentials(loaded)) << "damaged blob";
}

// The opposite of a blob that cannot be decrypted: here the load reports an error too, but members
// read before the bad one stay filled in.
TEST(Store, UndecodableCredentialsReturnWhatWasDecoded) {
  AppDirs dirs;
  auto store = mustOpen();
  ASSERT_TRUE(store);
  // Protected with the real key, so decryption succeeds and only the number in place of the secret
  // text is wrong.
  auto blob = store->protect(R"({"deviceId":"d","secret":5})");
  ASSERT_TRUE(blob.ok());
  ASSERT_FALSE(store->writeAtomic(dirs.dataDir() + "/account.dat", *blob));
  Credentials loaded;
  EXPECT_TRUE(store->LoadCredentials(loaded));
  EXPECT_EQ(loaded.device_id, "d");
  EXPECT_EQ(loaded.secret, "");
}

TEST(Store, CacheDocuments) {
  AppDirs dirs;
  auto store = mustOpen();
  ASSERT_TRUE(store);
  Json out;
  EXPECT_TRUE(store->ReadCache("nodes.json", out)) << "missing file is an error";

  ASSERT_FALSE(store->WriteCache("nodes.json", Json{{"nodes", Json::array({"a", "b"})}}));
  EXPECT_EQ(ReadAll(dirs.dataDir() + "/cache/nodes.json"), R"({"nodes":["a","b"]})");
  ASSERT_FALSE(store->ReadCache("nodes.json", out));
  EXPECT_EQ(out["nodes"][1], "b");

  // Parsing and writing this again would drop the spaces and turn 1.50 into 1.5, so equality shows
  // the raw bytes were kept.
  const std::string exact = "{ \"log\" : {\"level\":1.50} }";
  ASSERT_FALSE(store->WriteCacheRaw("config-smart.json", exact));
  auto raw = store->ReadCacheRaw("config-smart.json");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, exact);
  // Raw text is still checked to be JSON, and that happens before a file appears.
  EXPECT_TRUE(store->WriteCacheRaw("config-global.json", "{broken"));
  EXPECT_FALSE(fs::exists(dirs.dataDir() + "/cache/config-global.json"));

  // Written past the Store, like a file cut short: reading has to report it and not hand out half
  // a document.
  WriteAll(dirs.dataDir() + "/cache/session.json", "{\"node\":");
  EXPECT_TRUE(store->ReadCache("session.json", out));
}

// The key is 32 hex digits once dashes and the line end are removed. Anything else gives an empty
// key, such as the last row with its 30 digits.
TEST(Store, MachineKeyFromIdentifierFile) {
  AppDirs dirs;
  const std::string path = dirs.root() + "/machine-id";
  struct Case {
    const char* content;  // nullptr: no file
    const char* key;
  } cases[] = {
      {"4c4c4544004d3510804fb4c04f4b3332\n", "4c4c4544004d3510804fb4c04f4b3332"},
      {"4c4c4544-004d-3510-804f-b4c04f4b3332", "4c4c4544004d3510804fb4c04f4b3332"},
      {nullptr, ""},
      {"", ""},
      {"not-a-machine-id", ""},
      {"4c4c4544004d3510804fb4c04f4b33", ""},
  };
  for (const auto& c : cases) {
    // Clears the file of the row before. Removing a file that is not there is no error.
    fs::remove(path);
    if (c.content) WriteAll(path, c.content);
    // The source is passed in, so the result does not depend on the machine running the test.
    auto store = mustOpen({.machine_id_source = path});
    ASSERT_TRUE(store);
    EXPECT_EQ(store->machineKey(), c.key) << (c.content ? c.content : "(no file)");
  }
}

}  // namespace
}  // namespace orv::app
