// An X server of the test's own (Xvfb on a free display number) and the X tools the
// window tests look through.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace orv::test {

class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  // Empty when Xvfb is missing or did not start.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

struct WindowInfo {
  std::string id;  // "0x200004"
  int width = 0;
  int height = 0;
};

// The top-level window titled exactly `title`, from xwininfo.
std::optional<WindowInfo> FindWindow(const std::string& display, const std::string& title);

// How many distinct colours a screenshot of the window holds (0 on failure).
int WindowColours(const std::string& display, const std::string& id, const std::string& png_path);

}  // namespace orv::test
