// Takes private values out of a text the user sends to support, replacing each
// with a placeholder that stays the same for the same value within one
// Redactor, so a node or an address can still be followed through a log.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::app {

class Redactor {
 public:
  // A value known to be private (a node's address, the device id, a token),
  // replaced wherever it appears by "<kind-N>".
  void Known(std::string_view kind, std::string_view value);
  // The user's home folder ("<home>") and login name ("<user>", as a whole
  // word only, so a short name does not eat ordinary words).
  void Home(std::string_view folder);
  void UserName(std::string_view name);

  // The text with every known value, e-mail address, UUID, token or secret,
  // payment address, and IP address outside the private, loopback, link-local
  // and documentation ranges replaced.
  std::string Apply(std::string_view text);

 private:
  std::string placeholder(const std::string& kind, const std::string& value);
  std::string patterns(std::string_view text);

  std::vector<std::pair<std::string, std::string>> known_;  // value, kind
  std::string home_;
  std::string user_;
  std::map<std::pair<std::string, std::string>, std::string> given_;  // (kind, value) -> placeholder
  std::map<std::string, int> counts_;                                 // per kind
};

// Whether an IP address in text form is one that identifies nobody (private,
// loopback, link-local, unspecified, multicast, documentation); false for
// text that is no address.
bool PublicIp(std::string_view text);

}  // namespace orv::app
