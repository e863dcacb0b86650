// app.exe's icon file is kept in the tree (the Windows build cannot run a tool
// of its own); it must stay what the artwork draws.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "shell/core/icon_art.h"
#include "tools/appicon/ico_file.h"

namespace orv {
namespace {

TEST(AppIcon, TheFileInTheTreeIsTheArtwork) {
  std::ifstream in(ORVANTA_SOURCE_DIR "/src/app/windows/app.ico", std::ios::binary);
  ASSERT_TRUE(in) << "src/app/windows/app.ico is missing";
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto images = tools::DecodeIco(bytes.str());
  ASSERT_TRUE(images) << images.error().message();
  ASSERT_EQ(images->size(), std::size(tools::kAppIconSizes));
  for (std::size_t i = 0; i < images->size(); ++i) {
    EXPECT_TRUE((*images)[i] == shell::DrawAppIcon(tools::kAppIconSizes[i]))
        << "size " << tools::kAppIconSizes[i]
        << " differs: regenerate with build/dev/bin/make_app_icon src/app/windows/app.ico";
  }
}

}  // namespace
}  // namespace orv
