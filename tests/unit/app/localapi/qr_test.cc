/*
 * Renders texts as QR images and reads them back with an independent decoder, so the picture is
 * judged by what a scanner gets from it. The PNG header alone gives the pixel width, from which
 * the scale and margin are checked. Running it needs the zbarimg program and a writable /tmp.
 */
#include "app/localapi/qr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace orv::app {
namespace {

std::uint32_t pngWidth(const std::string& png) {
  // Signature (8), IHDR length and type (8), then the width, big-endian.
  auto b = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(png[i])); };
  // A width of 174 is stored as 00 00 00 ae; without the unsigned cast, ae could turn negative and
  // spoil the upper bits.
  return b(16) << 24 | b(17) << 16 | b(18) << 8 | b(19);
}

// Decodes an image with zbarimg, the way a phone would read the screen.
std::string scan(const std::string& png) {
  char path[] = "/tmp/qr_test_XXXXXX.png";
  // The 4 is the length of ".png", which mkstemps keeps while it rewrites the six X's in place, so
  // path must be a writable array.
  int fd = mkstemps(path, 4);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, png.data(), png.size()), static_cast<ssize_t>(png.size()));
  close(fd);
  std::string cmd = std::string("zbarimg --raw -q ") + path + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  unlink(path);
  // zbarimg ends its result with a line feed that is not part of the text, so just one is removed.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(QrCodePng, DecodesBackWithScaleAndQuietZone) {
  for (std::string text : {std::string("https://sub.orvanta.example/s/0123456789abcdef?t=ios"),
                           std::string("HELLO 12345"), std::string(300, 'x')}) {
    SCOPED_TRACE(text);
    auto png = QrCodePng(text);
    ASSERT_TRUE(png) << png.error().message();
    ASSERT_EQ(png->substr(1, 3), "PNG");
    std::uint32_t width = pngWidth(*png);
    ASSERT_EQ(width % 6, 0u);
    // Each module is 6 pixels wide, with 4 blank modules on either side: 174 / 6 - 8 = 21, the
    // smallest symbol.
    std::uint32_t modules = width / 6 - 8;
    EXPECT_EQ((modules - 17) % 4, 0u) << "a QR symbol is 17 + 4v modules wide";
    EXPECT_EQ(scan(*png), text);
  }
}

TEST(QrCodePng, TooLongOrEmptyTextFailsWithTheEncodersMessage) {
  auto png = QrCodePng(std::string(3000, 'x'));  // beyond version 40 at level M
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().message(), "content too long to encode");
  EXPECT_FALSE(QrCodePng(""));
}

}  // namespace
}  // namespace orv::app
