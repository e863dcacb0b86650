// The real POSIX launch: the installer runs detached with "/S" in its own folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/update/updater.h"
#include "support/sync.h"
#include "unit/app/test_env.h"

namespace orv::app {
namespace {

TEST(LaunchInstaller, StartsTheFileWithTheSilentSwitchInItsFolder) {
  char tmpl[] = "/tmp/launch_test_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // A folder name with a space and a quote: no shell ever sees it.
  std::string folder = dir + "/my 'update";
  std::filesystem::create_directories(folder);
  std::string installer = folder + "/setup.exe";
  std::string marker = dir + "/ran";
  {
    std::ofstream f(installer);
    f << "#!/bin/sh\nprintf '%s|%s' \"$1\" \"$(pwd)\" > '" << marker << ".tmp'\nmv '" << marker
      << ".tmp' '" << marker << "'\n";
  }
  chmod(installer.c_str(), 0700);
  auto held = platform::HeldInstaller::Open(installer);
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_FALSE(launchInstaller(*held));
  // The installer runs detached, so there is no exit to wait for: its marker is looked for.
  EXPECT_TRUE(test::Eventually([&] { return std::filesystem::exists(marker); }));
  EXPECT_EQ(testing::ReadFile(marker), "/S|" + folder);

  // A file the system refuses to run.
  std::string plain = dir + "/plain.exe";
  std::ofstream(plain) << "MZ not for this system";
  chmod(plain.c_str(), 0600);
  auto plain_held = platform::HeldInstaller::Open(plain);
  ASSERT_TRUE(plain_held);
  EXPECT_EQ(launchInstaller(*plain_held).message(), "无法启动安装程序");
  EXPECT_FALSE(platform::HeldInstaller::Open(dir + "/missing.exe"));

  // A file that another user could have written, or put there, is not held.
  chmod(installer.c_str(), 0720);
  EXPECT_FALSE(platform::HeldInstaller::Open(installer)) << "group-writable file";
  chmod(installer.c_str(), 0700);
  chmod(folder.c_str(), 0777);
  EXPECT_FALSE(platform::HeldInstaller::Open(installer)) << "a folder others can write";
  chmod(folder.c_str(), 0700);
  EXPECT_TRUE(platform::HeldInstaller::Open(installer));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orv::app
