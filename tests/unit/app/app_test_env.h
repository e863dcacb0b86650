// A private data folder and key folder for one test: LOCALAPPDATA and the dev
// key-folder override point into a fresh temporary folder, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orv::app::testing {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

class AppDirs {
 public:
  AppDirs() {
    char tmpl[] = "/tmp/orv-app-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("LOCALAPPDATA", (root_ + "/local").c_str(), 1);
    UseKeyDir("keys");
  }
  ~AppDirs() {
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("ORVANTA_DEV_KEY_DIR");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  AppDirs(const AppDirs&) = delete;
  AppDirs& operator=(const AppDirs&) = delete;

  const std::string& root() const { return root_; }
  std::string dataDir() const { return root_ + "/local/Orvanta"; }
  // Switches the per-user protection key, as another account would have.
  void UseKeyDir(const std::string& name) {
    ::setenv("ORVANTA_DEV_KEY_DIR", (root_ + "/" + name).c_str(), 1);
  }

 private:
  std::string root_;
};

}  // namespace orv::app::testing
