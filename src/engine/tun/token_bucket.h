// A rate with a burst: `rate` takes a second, up to `burst` at once.
#pragma once

#include <algorithm>
#include <chrono>

namespace orv::engine {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  TokenBucket(double rate, double burst, Clock::time_point now) : rate_(rate), burst_(burst), tokens_(burst), filled_(now) {}
  // Whether one more may go now; takes it if so.
  bool Take(Clock::time_point now) {
    std::chrono::duration<double> since = now - filled_;
    tokens_ = std::min(burst_, tokens_ + since.count() * rate_);
    filled_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double rate_, burst_, tokens_;
  Clock::time_point filled_;
};

}  // namespace orv::engine
