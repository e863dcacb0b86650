/*
 * Keeps the injected faults and the request log, and provides a sleep that shutdown can cut short.
 * A fault enters as JSON through ParseFault, is stored by FaultTable::Add and is handed out by
 * Take, which uses it up as it goes. Each class locks its own mutex inside every method, so calls
 * may come from several threads at once.
 */
#include "faults.h"

namespace orv::devbackend {

Result<Fault> ParseFault(const Json& j) {
  if (!j.is_object()) return Error::New("a fault is a JSON object");
  Fault f;
  try {
    // value() falls back to the default when a member is absent but throws when it has the wrong
    // type; the catch below turns that into an error.
    f.path = j.value("path", std::string("*"));
    f.method = j.value("method", std::string());
    f.base = j.value("base", -1);
    f.status = j.value("status", 0);
    f.error = j.value("error", std::string());
    if (j.contains("body")) f.body = j.at("body").get<std::string>();
    f.content_type = j.value("contentType", f.content_type);
    f.delay_ms = j.value("delayMs", std::int64_t{0});
    if (j.contains("headers")) f.headers = j.at("headers").get<std::map<std::string, std::string>>();
    f.remaining = j.value("count", -1);
  } catch (const std::exception& e) {
    return Error::New(std::string("bad fault: ") + e.what());
  }
  if (f.path.empty()) return Error::New("bad fault: empty path");
  if (f.status != 0 && (f.status < 100 || f.status > 599)) return Error::New("bad fault: status out of range");
  // Without a status or a delay the fault would change nothing about the answer.
  if (f.status == 0 && f.delay_ms <= 0) return Error::New("bad fault: needs a status or a delay");
  if (f.remaining == 0) return Error::New("bad fault: count 0");
  return f;
}

Json FaultJson(const Fault& f) {
  Json j{{"path", f.path}, {"method", f.method}, {"base", f.base}, {"status", f.status},
         {"error", f.error}, {"delayMs", f.delay_ms}, {"count", f.remaining}};
  if (f.body) j["body"] = *f.body;
  if (!f.headers.empty()) j["headers"] = f.headers;
  return j;
}

void FaultTable::Add(Fault f) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(f));
}

void FaultTable::Clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

Json FaultTable::List() {
  std::lock_guard lock(mu_);
  Json list = Json::array();
  for (const Fault& f : faults_) list.push_back(FaultJson(f));
  return Json{{"faults", list}};
}

std::optional<Fault> FaultTable::Take(const std::string& method, const std::string& path, int base) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    const Fault& f = *it;
    bool path_ok = f.path == "*" || f.path == path ||
                   (f.path.back() == '*' && path.compare(0, f.path.size() - 1, f.path, 0, f.path.size() - 1) == 0);
    if (!path_ok || (!f.method.empty() && f.method != method) || (f.base >= 0 && f.base != base)) continue;
    // The copy is made first because `f` refers to the element that the next line may erase. A
    // negative count is not lowered, so that fault stays until Clear.
    Fault taken = f;
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    return taken;
  }
  return std::nullopt;
}

void RequestLog::Add(Json entry) {
  std::lock_guard lock(mu_);
  entry["seq"] = next_seq_++;
  entries_.push_back(std::move(entry));
  // The oldest entries go first, so the log holds at most kKeep.
  if (entries_.size() > kKeep) entries_.erase(entries_.begin(), entries_.begin() + (entries_.size() - kKeep));
}

Json RequestLog::Since(std::int64_t after) {
  std::lock_guard lock(mu_);
  Json list = Json::array();
  for (const Json& e : entries_) {
    if (e.at("seq").get<std::int64_t>() > after) list.push_back(e);
  }
  // Clear leaves the numbering alone, so a caller can keep using its last "seq" afterwards; before
  // the first entry "last" is 0.
  return Json{{"requests", list}, {"last", next_seq_ - 1}};
}

void RequestLog::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

bool Sleeper::SleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // The wait yields true once stopped_ is set, even if that was before the call, and false when
  // the time runs out.
  return !cv_.wait_for(lock, d, [this] { return stopped_; });
}

bool Sleeper::stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

void Sleeper::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace orv::devbackend
