#include <cstring>

#include "base/errno_text.h"

namespace orv {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace orv
