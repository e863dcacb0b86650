#include "shell/gtk/page_scheme.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <thread>

#include "app/localapi/router_respond.h"
#include "shell/gtk/gtk_thread.h"

namespace orv::shell {
namespace {

struct SchemeState {
  app::ServeFn serve;
};

// "orvanta://app/a/b?x=1#f" -> path "/a/b", query "x=1" (both still encoded).
void splitUri(std::string_view uri, std::string& path, std::string& query) {
  size_t start = uri.find("://");
  start = start == std::string_view::npos ? 0 : uri.find('/', start + 3);
  std::string_view target = start == std::string_view::npos ? "/" : uri.substr(start);
  target = target.substr(0, target.find('#'));
  size_t q = target.find('?');
  path = std::string(target.substr(0, q));
  query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
}

// Reads at most kMaxBodyBytes + 1 bytes: the router cuts there anyway.
std::string readBody(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return {};
  std::string body(app::kMaxBodyBytes + 1, '\0');
  gsize got = 0;
  g_input_stream_read_all(stream, body.data(), body.size(), &got, nullptr, nullptr);
  g_object_unref(stream);
  body.resize(got);
  return body;
}

app::WebRequest toWebRequest(WebKitURISchemeRequest* request) {
  app::WebRequest out;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  out.method = method != nullptr ? method : "GET";
  splitUri(webkit_uri_scheme_request_get_uri(request), out.path, out.query);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer p) {
          static_cast<app::WebRequest*>(p)->headers.emplace_back(name, value);
        },
        &out);
  }
  out.body = readBody(request);
  return out;
}

// On the GTK thread. The page reads Content-Type from the header set, so it goes
// there as well as to set_content_type.
void finish(WebKitURISchemeRequest* request, const app::WebResponse& res) {
  GBytes* bytes = g_bytes_new(res.body.data(), res.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(res.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : res.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  std::string content_type(res.Header("Content-Type"));
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void onRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<SchemeState*>(data);
  app::WebRequest req = toWebRequest(request);
  g_object_ref(request);
  // A value endpoint may wait up to its deadline on the backend; the GTK thread
  // must not. The thread holds the request until it is finished.
  std::thread([serve = state->serve, request, req = std::move(req)]() mutable {
    auto res = std::make_shared<app::WebResponse>(serve(std::move(req)));
    PostToUi([request, res] {
      finish(request, *res);
      g_object_unref(request);
    });
  }).detach();
}

}  // namespace

void RegisterPageScheme(WebKitWebContext* context, app::ServeFn serve) {
  // Lives as long as the process: the context never goes away before exit.
  auto* state = new SchemeState{std::move(serve)};
  webkit_web_context_register_uri_scheme(context, kPageScheme, onRequest, state, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

}  // namespace orv::shell
