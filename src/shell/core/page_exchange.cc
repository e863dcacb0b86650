#include "shell/core/page_exchange.h"

#include <algorithm>

namespace orv::shell {
namespace {

bool fitsBlock(std::string_view name, std::string_view value) {
  auto breaks = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  if (name.empty() || name.find(':') != std::string_view::npos) return false;
  if (std::any_of(name.begin(), name.end(), [](char c) { return c == ' ' || c == '\t'; })) return false;
  return std::none_of(name.begin(), name.end(), breaks) && std::none_of(value.begin(), value.end(), breaks);
}

}  // namespace

app::WebRequest ToWebRequest(PageRequest request, PageTarget target) {
  app::WebRequest out;
  out.method = request.method.empty() ? "GET" : std::move(request.method);
  out.path = std::move(target.path);
  out.query = std::move(target.query);
  out.headers = std::move(request.headers);
  out.body = std::move(request.body);
  return out;
}

PageResponse ToPageResponse(app::WebResponse response) {
  PageResponse out;
  out.status = response.status;
  out.reason = std::string(ReasonPhrase(response.status));
  for (const auto& [name, value] : response.headers) {
    if (!fitsBlock(name, value)) continue;
    if (!out.headers.empty()) out.headers += "\r\n";
    out.headers += name + ": " + value;
  }
  out.body = std::move(response.body);
  return out;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: break;
  }
  switch (status / 100) {
    case 1: return "Informational";
    case 2: return "Success";
    case 3: return "Redirection";
    case 4: return "Client Error";
    default: return "Server Error";
  }
}

PageResponse ForeignRequestRefusal() {
  PageResponse out;
  out.status = 403;
  out.reason = std::string(ReasonPhrase(403));
  out.headers = "Content-Type: text/plain; charset=utf-8";
  return out;
}

}  // namespace orv::shell
