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
  ASSERT_FALSE(launchInstaller(installer));
  // The installer runs detached, so there is no exit to wait for: its marker is looked for.
  EXPECT_TRUE(test::Eventually([&] { return std::filesystem::exists(marker); }));
  EXPECT_EQ(testing::ReadFile(marker), "/S|" + folder);

  // A file the system refuses to run.
  std::string plain = dir + "/plain.exe";
  std::ofstream(plain) << "MZ not for this system";
  chmod(plain.c_str(), 0600);
  EXPECT_EQ(launchInstaller(plain).message(), "无法启动安装程序");
  EXPECT_EQ(launchInstaller(dir + "/missing.exe").message(), "无法启动安装程序");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orv::app
