#include "ipc/records.h"

#include <charconv>

#include "base/rawjson.h"

namespace orv::ipc {
namespace {

// Builds one JSON object member by member, in call order.
class ObjectWriter {
 public:
  void raw(std::string_view name, std::string_view value) {
    out_ += first_ ? "{" : ",";
    first_ = false;
    out_ += rawjson::EncodeString(name);
    out_ += ':';
    out_ += value;
  }
  void text(std::string_view name, std::string_view s) { raw(name, rawjson::EncodeString(s)); }
  void textIfSet(std::string_view name, std::string_view s) {
    if (!s.empty()) text(name, s);
  }
  void intIfSet(std::string_view name, std::int64_t v) {
    if (v != 0) raw(name, std::to_string(v));
  }
  std::string done() {
    if (first_) out_ += "{";
    out_ += "}";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

Error wrongType(std::string_view record, std::string_view member, std::string_view raw,
                std::string_view want) {
  return Error::New("json: cannot unmarshal " +
                    std::string(rawjson::KindName(rawjson::KindOf(raw))) + " into " +
                    std::string(record) + "." + std::string(member) + " of type " +
                    std::string(want));
}

// JSON null leaves a member at its zero value, as a missing member does.
bool isNull(std::string_view raw) { return rawjson::KindOf(raw) == rawjson::Kind::Null; }

Error readText(std::string_view record, const rawjson::Member& m, std::string& out) {
  if (isNull(m.raw)) return {};
  if (rawjson::KindOf(m.raw) != rawjson::Kind::String) {
    return wrongType(record, m.name, m.raw, "string");
  }
  auto s = rawjson::DecodeString(m.raw);
  if (!s) return s.error();
  out = std::move(*s);
  return {};
}

// Only integer literals that fit the member's type: 5.0, 1e3 and 2^31 are refused.
template <class Int>
Error readInt(std::string_view record, const rawjson::Member& m, Int& out, std::string_view want) {
  if (isNull(m.raw)) return {};
  if (rawjson::KindOf(m.raw) != rawjson::Kind::Number) return wrongType(record, m.name, m.raw, want);
  auto refuse = [&] {
    return Error::New("json: cannot unmarshal number " + std::string(m.raw) + " into " +
                      std::string(record) + "." + m.name + " of type " + std::string(want));
  };
  if (m.raw.find_first_of(".eE") != std::string_view::npos) return refuse();
  Int v{};
  auto [end, ec] = std::from_chars(m.raw.data(), m.raw.data() + m.raw.size(), v);
  if (ec != std::errc() || end != m.raw.data() + m.raw.size()) return refuse();
  out = v;
  return {};
}

Error readBool(std::string_view record, const rawjson::Member& m, bool& out) {
  if (isNull(m.raw)) return {};
  auto k = rawjson::KindOf(m.raw);
  if (k != rawjson::Kind::True && k != rawjson::Kind::False) {
    return wrongType(record, m.name, m.raw, "bool");
  }
  out = k == rawjson::Kind::True;
  return {};
}

Result<Status> parseStatus(std::string_view text) {
  auto members = rawjson::ScanObject(text);
  if (!members) return members.error();
  Status s;
  for (const auto& m : *members) {
    Error e;
    if (m.name == "running") e = readBool("Status", m, s.running);
    else if (m.name == "since") e = readInt("Status", m, s.since, "int64");
    else if (m.name == "stats") e = readText("Status", m, s.stats);
    else if (m.name == "error") e = readText("Status", m, s.error);
    else if (m.name == "version") e = readText("Status", m, s.version);
    if (e) return e;
  }
  return s;
}

}  // namespace

std::string Encode(const Request& r) {
  ObjectWriter w;
  w.text("op", r.op);
  w.textIfSet("config", r.config);
  w.textIfSet("outbound", r.outbound);
  w.textIfSet("url", r.url);
  w.intIfSet("timeoutMs", r.timeoutMs);
  return w.done();
}

std::string Encode(const Status& s) {
  ObjectWriter w;
  w.raw("running", s.running ? "true" : "false");
  w.intIfSet("since", s.since);
  w.textIfSet("stats", s.stats);
  w.textIfSet("error", s.error);
  w.text("version", s.version);
  return w.done();
}

std::string Encode(const Response& r) {
  ObjectWriter w;
  w.textIfSet("error", r.error);
  if (r.status) w.raw("status", Encode(*r.status));
  w.intIfSet("delay", r.delay);
  w.textIfSet("report", r.report);
  return w.done();
}

Result<Request> ParseRequest(std::string_view text) {
  auto members = rawjson::ScanObject(text);
  if (!members) return members.error();
  Request r;
  for (const auto& m : *members) {
    Error e;
    if (m.name == "op") e = readText("Request", m, r.op);
    else if (m.name == "config") e = readText("Request", m, r.config);
    else if (m.name == "outbound") e = readText("Request", m, r.outbound);
    else if (m.name == "url") e = readText("Request", m, r.url);
    else if (m.name == "timeoutMs") e = readInt("Request", m, r.timeoutMs, "int32");
    if (e) return e;
  }
  return r;
}

Result<Response> ParseResponse(std::string_view text) {
  auto members = rawjson::ScanObject(text);
  if (!members) return members.error();
  Response r;
  for (const auto& m : *members) {
    Error e;
    if (m.name == "error") {
      e = readText("Response", m, r.error);
    } else if (m.name == "delay") {
      e = readInt("Response", m, r.delay, "int64");
    } else if (m.name == "report") {
      e = readText("Response", m, r.report);
    } else if (m.name == "status") {
      if (isNull(m.raw)) {
        r.status.reset();
      } else if (rawjson::KindOf(m.raw) != rawjson::Kind::Object) {
        e = wrongType("Response", m.name, m.raw, "Status");
      } else {
        auto s = parseStatus(m.raw);
        if (s) r.status = std::move(*s);
        else e = s.error();
      }
    }
    if (e) return e;
  }
  return r;
}

}  // namespace orv::ipc
