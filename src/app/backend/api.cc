#include "app/backend/api.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/dev_env.h"
#include "base/logger.h"
#include "base/rawjson.h"
#include "build_settings.h"

namespace orv::app {

Decoder IntoJson(Json& out) {
  return [&out](std::string_view body) -> Error {
    auto doc = ParseJson(body);
    if (!doc) return doc.error();
    out = std::move(*doc);
    return {};
  };
}

Decoder IntoRaw(std::string& out) {
  return [&out](std::string_view body) -> Error {
    if (Error e = rawjson::Validate(body)) return e;
    out.assign(body);
    return {};
  };
}

std::vector<std::string> ParseBases(std::string_view list) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view piece = list.substr(start, comma - start);
    while (!piece.empty() && blank(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && blank(piece.back())) piece.remove_suffix(1);
    while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

ApiOptions DefaultApiOptions() {
  ApiOptions o;
  o.bases = DevOverride("ORVANTA_DEV_API_BASES").value_or(settings::kApiBases);
  o.service_id = settings::kServiceId;
  o.extra_ca_file = DevOverride("ORVANTA_DEV_CA_FILE").value_or("");
  return o;
}

std::shared_ptr<Api> NewApi(std::shared_ptr<Store> store, const ApiOptions& options) {
  return std::shared_ptr<Api>(new Api(std::move(store), options));
}

Api::Api(std::shared_ptr<Store> store, const ApiOptions& options)
    : bases_(ParseBases(options.bases)),
      client_(std::make_shared<HttpClient>(HttpClientOptions{
          .timeout = options.exchange_timeout, .extra_ca_file = options.extra_ca_file, .root_fetch = {}})),
      store_(std::move(store)),
      service_id_(options.service_id),
      probe_timeout_(options.probe_timeout) {
  // A saved base that is no longer in the list is ignored (and left in the file).
  std::string saved = store_->Settings().api_base;
  if (std::find(bases_.begin(), bases_.end(), saved) != bases_.end()) base_ = saved;
}

std::string Api::currentBase() const {
  std::lock_guard lk(mu_);
  return base_;
}

Error Api::Request(const Context& ctx, std::string_view method, std::string_view path,
                   std::string_view token, const Body& body, const Decoder& out) {
  std::string base = currentBase();
  if (base.empty()) {
    auto chosen = probe(ctx, "");
    if (!chosen) return chosen.error();
    base = *chosen;
  }

  Error err = http(ctx, base, method, path, token, body, out);
  if (!err || ApiError::From(err) || ctx.Done()) return err;

  log::Print("API 请求失败，重新探测：" + err.message());
  auto next = probe(ctx, base);
  if (!next || *next == base) return err;
  // No third attempt: whatever the new base says is the answer.
  return http(ctx, *next, method, path, token, body, out);
}

namespace {

// The pings' answers: room for one per base, so no ping ever waits to post.
struct PingAnswers {
  std::mutex mu;  // guards answers
  std::condition_variable cv;
  std::deque<std::string> answers;  // a base, or "" for a ping that failed

  void post(std::string base) {
    {
      std::lock_guard lk(mu);
      answers.push_back(std::move(base));
    }
    cv.notify_all();
  }
};

}  // namespace

Result<std::string> Api::probe(const Context& ctx, const std::string& current) {
  if (bases_.empty()) return errNoBase;

  Context pctx = ctx.WithTimeout(probe_timeout_);
  // Ends the pings still running on every return.
  struct CancelOnReturn {
    Context c;
    ~CancelOnReturn() { c.Cancel(); }
  } release{pctx};

  auto queue = std::make_shared<PingAnswers>();
  for (const std::string& base : bases_) {
    std::thread([self = shared_from_this(), queue, pctx, base] {
      Json answer;
      Error err = self->http(pctx, base, "GET", "/v1/ping", "", std::nullopt, IntoJson(answer));
      bool ours = !err && answer.is_object() && answer.contains("service") &&
                  answer["service"].is_string() &&
                  answer["service"].get<std::string>() == self->service_id_;
      queue->post(ours ? base : "");
    }).detach();
  }

  auto wake = pctx.OnCancel([queue] {
    std::lock_guard lk(queue->mu);
    queue->cv.notify_all();
  });
  const auto deadline = *pctx.Deadline();
  bool current_answered = false;
  std::unique_lock lk(queue->mu);
  for (size_t taken = 0; taken < bases_.size(); ++taken) {
    queue->cv.wait_until(lk, deadline, [&] { return !queue->answers.empty() || pctx.Done(); });
    if (queue->answers.empty()) return errNoBase;
    std::string got = std::move(queue->answers.front());
    queue->answers.pop_front();
    if (got.empty()) continue;
    if (got == current) {
      current_answered = true;
      continue;
    }
    lk.unlock();
    setBase(got);
    return got;
  }
  if (current_answered) return current;
  return errNoBase;
}

void Api::setBase(const std::string& base) {
  {
    std::lock_guard lk(mu_);
    base_ = base;
  }
  // A failed save only costs a probe at the next start.
  (void)store_->UpdateSettings([&base](Settings& s) { s.api_base = base; });
}

Error Api::http(const Context& ctx, const std::string& base, std::string_view method,
                std::string_view path, std::string_view token, const Body& body,
                const Decoder& out) {
  HttpRequest req;
  if (body) {
    auto text = EncodeJson(*body);
    if (!text) return text.error();
    req.body = std::move(*text);
  }
  req.method = std::string(method);
  req.url = base + std::string(path);
  req.headers = {"Accept: application/json", "X-App-Platform: windows",
                 "X-App-Version: " + std::to_string(settings::kVersionCode)};
  if (req.body) req.headers.push_back("Content-Type: application/json");
  if (!token.empty()) req.headers.push_back("Authorization: Bearer " + std::string(token));

  auto resp = client_->Do(ctx, req);
  if (!resp) return resp.error();

  const int status = resp->status;
  if (status >= 200 && status <= 299) {
    if (!out) return {};
    return out(resp->body);
  }
  if (status >= 400 && status <= 499) {
    std::string code;
    Error decoded = DecodeObject(resp->body, [&code](const Json& obj) {
      return ReadString(obj, "error", code);
    });
    if (!decoded && !code.empty()) return ApiError{status, code}.ToError();
  }
  return Error::New("unexpected response " + std::to_string(status));
}

}  // namespace orv::app
