// Data files on Windows: only a disk file is read; a folder, a named pipe in
// the file's place and a file past the limit are refused without blocking.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/matching/regular_file.h"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;

TEST(ReadRegularFile, ReadsDiskFilesAndRefusesEverythingElse) {
  fs::path dir = fs::temp_directory_path() / ("orv-regular-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  std::ofstream(dir / "list.dat", std::ios::binary) << std::string(1000, 'x');
  // A pipe server waiting for a client: opening it as a data file must not
  // hang or read from it.
  std::wstring pipe = L"\\\\.\\pipe\\orv-regular-" + std::to_wstring(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  std::string pipeName(pipe.begin(), pipe.end());

  Context ctx = Context::Background();
  auto whole = ReadRegularFile(ctx, (dir / "list.dat").string(), 1000);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->size(), 1000u);

  struct Refusal {
    std::string path;
    std::size_t limit;
    const char* says;
  };
  const Refusal refusals[] = {
      {(dir / "list.dat").string(), 999, "is larger than 999 bytes"},
      {dir.string(), 1000, ""},  // a folder does not even open as a file
      {pipeName, 1000, "is not a regular file"},
      {(dir / "missing.dat").string(), 1000, "open "},
  };
  for (const auto& r : refusals) {
    auto got = ReadRegularFile(ctx, r.path, r.limit);
    ASSERT_FALSE(got) << r.path;
    EXPECT_NE(got.error().message().find(r.says), std::string::npos) << got.error().message();
  }
  CloseHandle(server);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orv::engine
