/*
 * Notices only move timestamps; nothing fires by itself, so the caller passes its time to Take,
 * which tests it against Due.
 */
#include "engine/host/change_debounce.h"

#include <algorithm>

namespace orv::engine {

void ChangeDebounce::Note(Clock::time_point now) {
  if (!first_) first_ = now;
  last_ = now;
}

std::optional<ChangeDebounce::Clock::time_point> ChangeDebounce::Due() const {
  if (!first_) return std::nullopt;
  // With quiet 1 s and longest 5 s, notices every half second from 0 to 4.5 settle at 5, not 5.5.
  return std::min(last_ + quiet_, *first_ + longest_);
}

bool ChangeDebounce::Take(Clock::time_point now) {
  auto due = Due();
  if (!due || now < *due) return false;
  first_.reset();
  return true;
}

bool ResumeDetect::Check(std::chrono::nanoseconds slept) {
  bool resumed = last_ && slept - *last_ > threshold_;
  last_ = slept;
  return resumed;
}

}  // namespace orv::engine
