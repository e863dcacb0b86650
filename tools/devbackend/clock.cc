/*
 * Adds the adjustable offset to the system clock, and turns such a millisecond count into UTC
 * text.
 */
#include "clock.h"

#include <chrono>
#include <ctime>

namespace orv::devbackend {

std::int64_t Clock::NowMs() const {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() + offset_ms_;
}

std::string IsoTime(std::int64_t unix_ms) {
  // The division drops the milliseconds, so 1999 is shown as second 1.
  std::time_t t = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace orv::devbackend
