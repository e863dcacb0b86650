// Writes app.exe's icon (src/app/app.ico) from the artwork in src/shell/icon_art:
//   make_app_icon OUTPUT.ico
// The Windows build takes the file as it is in the tree (it cannot run a tool of
// its own while cross-building); shell_test checks that the two still agree.
#include <cstdio>
#include <fstream>

#include "tools/appicon/ico_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_app_icon OUTPUT.ico\n");
    return 2;
  }
  std::vector<orv::shell::IconPixels> images;
  for (int size : orv::tools::kAppIconSizes) images.push_back(orv::shell::DrawAppIcon(size));
  auto ico = orv::tools::EncodeIco(images);
  if (!ico) {
    std::fprintf(stderr, "%s\n", ico.error().message().c_str());
    return 1;
  }
  std::ofstream(argv[1], std::ios::binary) << *ico;
  return 0;
}
