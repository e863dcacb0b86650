#include "app/backend/http_download.h"

#include <curl/curl.h>

#include <mutex>

#include "app/backend/trust_store.h"
#include "base/dev_env.h"

namespace orv::app {

namespace {

struct Transfer {
  CURL* curl = nullptr;
  const Context* ctx = nullptr;
  const StreamHandlers* handlers = nullptr;
  StreamResult result;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  // A blank line ends a header block; interim (1xx) blocks and trailers are skipped.
  if (t->result.answered || (line != "\r\n" && line != "\n")) return len;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return len;
  curl_off_t length = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  t->result.answered = true;
  t->result.status = static_cast<int>(code);
  if (t->handlers->on_headers) {
    t->result.handler_error = t->handlers->on_headers(t->result.status, length);
    if (t->result.handler_error) return 0;
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->handlers->on_body && !t->handlers->on_body(std::string_view(data, len))) {
    t->result.stopped = true;
    return 0;
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

}  // namespace

StreamResult StreamGet(const Context& ctx, const std::string& url, const StreamHandlers& handlers) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  Transfer t;
  t.ctx = &ctx;
  t.handlers = &handlers;
  if (Error e = ctx.Err()) {
    t.result.transport_error = Error::Wrap("Get \"" + url + "\": " + e.message(), e);
    return t.result;
  }
  t.curl = curl_easy_init();
  if (t.curl == nullptr) {
    t.result.transport_error = Error::New("Get \"" + url + "\": cannot create a transfer");
    return t.result;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  auto trust = TrustStore::Load(DevOverride("ORVANTA_DEV_CA_FILE").value_or(""));
  curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(t.curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(t.curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(t.curl, CURLOPT_SSL_VERIFYHOST, 2L);
  TlsFailure tls;
  trust->UseFor(t.curl, &tls);
  curl_easy_setopt(t.curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(t.curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(t.curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(t.curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(t.curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(t.curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(t.curl, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(t.curl);
  // A root the system had to fetch first: once more, once (platform/root_refresh.h).
  if (rc == CURLE_PEER_FAILED_VERIFICATION && !ctx.Done() && trust->RefreshAfter(tls)) {
    trust->UseFor(t.curl, &tls);
    rc = curl_easy_perform(t.curl);
  }
  curl_easy_cleanup(t.curl);
  if (rc != CURLE_OK && !t.result.stopped && !t.result.handler_error) {
    Error cause = ctx.Err();
    std::string why = cause ? cause.message() : (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    t.result.transport_error = Error::Wrap("Get \"" + url + "\": " + why, cause);
  }
  return t.result;
}

}  // namespace orv::app
