// The app's periodic refresh: signed remote values, then the update check, then a
// long wait. A failed pass is logged and not retried before the next one.
#pragma once

#include <chrono>

#include "app/remote/remote.h"
#include "app/update/updater.h"
#include "base/context.h"

namespace orv::app {

inline constexpr std::chrono::hours kRefreshEvery{6};

// Runs until `ctx` ends; the first pass starts at once.
void refreshLoop(const Context& ctx, Remote& remote, Updater& updater,
                 Clock::duration every = kRefreshEvery);

}  // namespace orv::app
