// The request and answer records of the page's HTTP traffic, as every window shell
// hands them to the Router: a WebKitGTK scheme handler, the headless loopback
// listener and a WebView2 handler all fill the same plain record, so no HTTP
// library reaches the handlers. (WebRequest, not HttpRequest: that name belongs to
// the backend client's libcurl records.)
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::app {

struct WebRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // as sent, still percent-encoded, without the query
  std::string query;   // raw text after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;
  // Shells may stop reading a body after kMaxBodyBytes + 1 bytes; nothing reads more.
  std::string body;
  // Wildcard values of the matched pattern, percent-decoded; filled by the Router.
  std::map<std::string, std::string, std::less<>> params;

  // The first value of a query key, decoded ("+" is a space); empty when missing.
  std::string Query(std::string_view key) const;
  // A wildcard value of the matched pattern; empty when the pattern has none.
  std::string Param(std::string_view name) const;
  // A header value (name compared without letter case); empty when missing.
  std::string_view Header(std::string_view name) const;
};

struct WebResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Sets a header, replacing any earlier value of the same name.
  void SetHeader(std::string_view name, std::string value);
  // A header value (name compared without letter case); empty when missing.
  std::string_view Header(std::string_view name) const;
};

using Handler = std::function<void(const WebRequest&, WebResponse&)>;

// Percent-decoding as URLs use it; `plus_is_space` for query text. Returns false on a
// malformed escape ("%" not followed by two hex digits).
bool PercentDecode(std::string_view in, bool plus_is_space, std::string& out);

}  // namespace orv::app
