#include "base/error.h"

#include "base/errno_text.h"

#include <cstring>

namespace orv {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Data>(Data{std::move(message), nullptr}));
}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const Data>(Data{std::move(message), cause.data_}));
}

Error Error::WithCode(std::string message, int code) {
  return Error(std::make_shared<const Data>(Data{std::move(message), nullptr, code}));
}

int Error::code() const {
  for (const Data* d = data_.get(); d; d = d->cause.get()) {
    if (d->code != 0) return d->code;
  }
  return 0;
}

const std::string& Error::message() const {
  static const std::string empty;
  return data_ ? data_->message : empty;
}

Error Error::cause() const { return data_ ? Error(data_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  if (!target.data_) return !data_;
  for (const Data* d = data_.get(); d; d = d->cause.get()) {
    if (d == target.data_.get()) return true;
  }
  return false;
}

Error ErrnoError(int err, std::string_view prefix) {
  std::string msg(prefix);
  if (!msg.empty()) msg += ": ";
  msg += ErrnoText(err);
  return Error::WithCode(std::move(msg), err);
}

}  // namespace orv
