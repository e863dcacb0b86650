// Wall-clock time in Unix milliseconds with an offset tests can move forward
// (token, code and order expiry), and the ISO 8601 text the API answers carry.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace orv::devbackend {

class Clock {
 public:
  std::int64_t NowMs() const;
  void Advance(std::int64_t ms) { offset_ms_ += ms; }
  void Reset() { offset_ms_ = 0; }
  std::int64_t offset_ms() const { return offset_ms_; }

 private:
  std::atomic<std::int64_t> offset_ms_{0};
};

// "2026-12-16T09:18:20Z" (UTC, whole seconds).
std::string IsoTime(std::int64_t unix_ms);

inline constexpr std::int64_t kSecondMs = 1000;
inline constexpr std::int64_t kDayMs = 86400 * kSecondMs;

}  // namespace orv::devbackend
