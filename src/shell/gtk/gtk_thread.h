// Handing work to the GTK thread, which alone may touch widgets.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include <glib.h>

namespace orv::shell {

// Runs `fn` on the GTK thread later; returns at once.
inline void PostToUi(std::function<void()> fn) {
  auto* held = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs `fn` on the GTK thread (at once when called there) and waits for its result;
// nullopt when the loop did not get to it within `limit` (it may still run later).
template <typename T>
std::optional<T> RunOnUi(std::function<T()> fn, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  struct Job {
    std::function<T()> fn;
    std::promise<T> done;
  };
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  std::future<T> result = job->done.get_future();
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto& j = *static_cast<std::shared_ptr<Job>*>(p);
        j->done.set_value(j->fn());
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Job>(job), [](gpointer p) { delete static_cast<std::shared_ptr<Job>*>(p); });
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

}  // namespace orv::shell
