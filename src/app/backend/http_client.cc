#include "app/backend/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "app/backend/trust_store.h"

namespace orv::app {

const Error ErrTransport = Error::New("transport failure");

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "GET" -> "Get", the way transport errors name the operation.
std::string opName(const std::string& method) {
  std::string op = method;
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(op[i]));
  return op;
}

struct Sink {
  std::string body;
  std::size_t cap = 0;
  bool cut = false;
};

size_t writeBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  size_t room = sink->cap - sink->body.size();
  if (len > room) {
    // Keep what fits and stop the transfer: the rest is never read.
    sink->body.append(data, room);
    sink->cut = true;
    return 0;
  }
  sink->body.append(data, len);
  return len;
}

}  // namespace

// One transfer handle inside its own multi handle: the multi handle holds the
// connection cache, so connections outlive the transfer and are reused.
struct HttpClient::Slot {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  ~Slot() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  globalInit();
  trust_ = TrustStore::Load(options_.extra_ca_file);
}

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Slot> HttpClient::takeSlot() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      auto slot = std::move(idle_.back());
      idle_.pop_back();
      return slot;
    }
  }
  return std::make_unique<Slot>();
}

void HttpClient::returnSlot(std::unique_ptr<Slot> slot) {
  std::lock_guard lk(mu_);
  idle_.push_back(std::move(slot));
}

// One run of the transfer: how it ended and what came.
struct HttpClient::Attempt {
  CURLcode rc = CURLE_OK;
  bool context_limits = false;  // the context's deadline came before our own limit
  long status = 0;
  Sink sink;
  TlsFailure tls;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) {
  const std::string op = opName(req.method) + " \"" + req.url + "\": ";
  if (Error e = ctx.Err()) return Error::Wrap(op + e.message(), e);

  Attempt a = attempt(ctx, req);
  // A root the system had to fetch first: once more, once (platform/root_refresh.h).
  if (a.rc == CURLE_PEER_FAILED_VERIFICATION && !ctx.Done() && trust_->RefreshAfter(a.tls, options_.root_fetch)) {
    a = attempt(ctx, req);
  }

  bool transfer_ok = a.rc == CURLE_OK || (a.rc == CURLE_WRITE_ERROR && a.sink.cut);
  if (transfer_ok) return HttpResponse{static_cast<int>(a.status), std::move(a.sink.body)};
  if (Error e = ctx.Err()) return Error::Wrap(op + e.message(), e);
  // libcurl's clock may call time a hair before the context's does.
  if (a.rc == CURLE_OPERATION_TIMEDOUT && a.context_limits) {
    return Error::Wrap(op + ErrDeadlineExceeded.message(), ErrDeadlineExceeded);
  }
  std::string cause = a.errbuf[0] != '\0' ? a.errbuf : curl_easy_strerror(a.rc);
  return Error::Wrap(op + cause, ErrTransport);
}

HttpClient::Attempt HttpClient::attempt(const Context& ctx, const HttpRequest& req) {
  Attempt a;
  auto limit = options_.timeout;
  if (auto left = ctx.Remaining()) {
    auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(*left);
    a.context_limits = left_ms < limit;
    limit = std::min(limit, left_ms);
  }

  auto slot = takeSlot();
  CURL* h = slot->easy;
  curl_easy_reset(h);

  a.sink.cap = options_.max_body;
  curl_slist* headers = nullptr;
  for (const auto& line : req.headers) headers = curl_slist_append(headers, line.c_str());
  // libcurl would add these on its own; the exchange carries only what we set.
  headers = curl_slist_append(headers, "Expect:");
  if (!req.body) headers = curl_slist_append(headers, "Content-Type:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long>(limit.count(), 1)));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, a.errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.sink);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  trust_->UseFor(h, &a.tls);
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body || req.method == "POST") {
    // libcurl reads the body during the transfer: it must point into `req`.
    static const std::string kNoBody;
    const std::string* body = req.body ? &*req.body : &kNoBody;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
  }

  CURLcode rc = CURLE_OK;
  curl_multi_add_handle(slot->multi, h);
  {
    // A cancel wakes the poll at once instead of at its next turn. The callback can
    // still be running on the cancelling thread after we unregister, so it reaches
    // the multi handle only through a guard that we clear before going on.
    struct Waker {
      std::mutex mu;  // guards multi
      CURLM* multi;
    };
    auto waker = std::make_shared<Waker>();
    waker->multi = slot->multi;
    auto wake = ctx.OnCancel([waker] {
      std::lock_guard lk(waker->mu);
      if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
    });
    int running = 1;
    while (true) {
      CURLMcode mc = curl_multi_perform(slot->multi, &running);
      if (mc != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(slot->multi, &left)) {
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        }
        break;
      }
      if (ctx.Done()) {
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(slot->multi, nullptr, 0, 1000, nullptr);
    }
    std::lock_guard lk(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(slot->multi, h);
  curl_slist_free_all(headers);

  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  a.rc = rc;
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && a.sink.cut)) {
    returnSlot(std::move(slot));
  } else {
    // The handle may hold a half-used connection; a fresh one is cheaper to trust.
    slot.reset();
  }
  return a;
}

}  // namespace orv::app
