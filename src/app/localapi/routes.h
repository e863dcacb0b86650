// The local API's route table: every /api/* endpoint the page calls, plus the page's
// settings script, registered on the app's router.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/account/account.h"
#include "app/backend/api.h"
#include "app/controller/controller.h"
#include "app/remote/remote.h"
#include "app/localapi/router.h"
#include "app/store/store.h"
#include "app/update/updater.h"
#include "base/context.h"
#include "base/error.h"

namespace orv::app {

// The app objects the endpoints work with, and the window shell's operations.
// Fields keep the names of the objects they hold, so the types are written qualified.
struct Deps {
  std::shared_ptr<app::Controller> Ctl;
  std::shared_ptr<app::Account> Account;
  std::shared_ptr<app::Api> Api;
  std::shared_ptr<app::Store> Store;
  std::shared_ptr<app::Remote> Remote;
  std::shared_ptr<app::Updater> Updater;
  // Opens a URL with the system's default handler.
  std::function<Error(const std::string& url)> OpenURL;
  // Puts text on the clipboard; false when that failed.
  std::function<bool(const std::string& text)> Copy;
  // Ends the application.
  std::function<void()> Quit;
  // Opens the folder holding a file in the file manager (none: nothing opens).
  std::function<Error(const std::string& path)> ShowFile;
};

// Registers the endpoints on `router`. Every action, background task and backend
// deadline derives from `app_ctx`, never from a request, so a request the page
// abandons cancels nothing it started. Errors: a pattern the router refuses.
Error routes(Router& router, const Context& app_ctx, const Deps& deps);

}  // namespace orv::app
