// Waiting in short slices so a cancelled context is noticed without a wake-up
// pipe: `poll(sliceMs)` answers whether the socket became ready.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/context.h"
#include "base/error.h"

namespace orv::engine {

inline constexpr int kSocketPollSliceMs = 100;

template <class Poll>
Error WaitInSlices(const Context& ctx, Poll poll) {
  for (;;) {
    if (Error err = ctx.Err()) return err;
    int sliceMs = kSocketPollSliceMs;
    if (auto left = ctx.Remaining()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
      sliceMs = static_cast<int>(std::min<std::int64_t>(ms, kSocketPollSliceMs));
    }
    Result<bool> ready = poll(sliceMs);
    if (!ready) return ready.error();
    if (*ready) return {};
    if (auto left = ctx.Remaining(); left && left->count() == 0) return ErrDeadlineExceeded;
  }
}

}  // namespace orv::engine
