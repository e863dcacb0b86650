// A shell command's output for tests that set up or inspect networks.
#pragma once

#include <cstdio>
#include <string>

namespace orv::test {

// Everything `cmd` printed, standard error included.
inline std::string ShellOutput(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace orv::test
