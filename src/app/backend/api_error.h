// The backend's refusal (an HTTP status with an error code) and the one function
// that turns any backend failure into the text the user sees.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace orv::app {

// One error value, recognised by identity also when wrapped: no base answers.
// Text "所有 API 地址均不可用".
extern const Error errNoBase;

struct ApiError {
  int status = 0;    // HTTP status
  std::string code;  // the "error" member of the backend's answer

  // "API <status> <code>", e.g. "API 403 account_disabled".
  std::string Error() const;
  // The Chinese message for the code (the status plays no part but in the fallback).
  std::string UserMessage() const;

  // As an error value that From recognises, also inside a wrapping error.
  orv::Error ToError() const;
  static std::optional<ApiError> From(const orv::Error& err);
};

// The user-facing text for any failure of a backend call.
std::string userMessage(const Error& err);

}  // namespace orv::app
