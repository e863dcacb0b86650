// Request and response parsing on arbitrary bytes: no crash, and whatever
// parses survives writing and reading back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ipc/records.h"

using namespace orv::ipc;

namespace {
bool same(const Request& a, const Request& b) {
  return a.op == b.op && a.config == b.config && a.outbound == b.outbound && a.url == b.url &&
         a.timeoutMs == b.timeoutMs;
}
bool same(const Response& a, const Response& b) {
  if (a.error != b.error || a.delay != b.delay || a.status.has_value() != b.status.has_value()) return false;
  if (!a.status) return true;
  const Status& x = *a.status;
  const Status& y = *b.status;
  return x.running == y.running && x.since == y.since && x.stats == y.stats && x.error == y.error &&
         x.version == y.version;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto req = ParseRequest(line)) {
    auto again = ParseRequest(Encode(*req));
    if (!again || !same(*req, *again)) std::abort();
  }
  if (auto resp = ParseResponse(line)) {
    auto again = ParseResponse(Encode(*resp));
    if (!again || !same(*resp, *again)) std::abort();
  }
  return 0;
}
