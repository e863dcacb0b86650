/*
 * Turns the command line into an Options value in one pass from left to right. Defaults come first
 * and flags overwrite them, so a repeated flag keeps its last value, while --node adds to a list.
 * Numeric flags go through one range-checked parser, and the first problem found ends parsing with
 * an error. Paths are stored as text and not opened here.
 */
#include "options.h"

#include <cstdlib>
#include <functional>
#include <map>

namespace orv::devbackend {
namespace {

// Clearing errno first matters because strtoll sets it on overflow but never resets it. The end
// pointer catches trailing text, so "12x" is refused, and the empty check is needed because
// strtoll reads "" as 0 with nothing left over. Both bounds are inclusive.
Result<long long> Number(const std::string& flag, const std::string& text, long long min, long long max) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < min || v > max) {
    return Error::New(flag + " wants a number from " + std::to_string(min) + " to " + std::to_string(max) +
                      ", got " + text);
  }
  return v;
}

}  // namespace

// The defaults are typed into the text by hand, so changing an initialiser in Options does not
// change what is printed here.
std::string Usage() {
  return R"(usage: devbackend [flags]
  --state DIR              state folder (CA and server certificate); default /tmp/orvanta-devbackend
  --port N                 HTTPS port of the first base (0: a free port; default 0)
  --bases N                HTTPS bases sharing one state, on consecutive free ports (default 1)
  --admin-port N           admin HTTP port on 127.0.0.1 (0: a free port; default 0)
  --ready-file PATH        also write the ready line to PATH
  --token-ttl S            access token lifetime in seconds (default 3600)
  --refresh-ttl S          refresh token lifetime in seconds (default 2592000)
  --order-ttl S            order payment window in seconds (default 1800)
  --pay-after S            orders pay themselves S seconds after creation (default: never)
  --node NAME,REGION,FILE[,ipv6]  a node whose outbound is the JSON object in FILE (repeatable)
  --config-template PATH   engine configuration template
  --signing-key PATH       PEM P-256 key for remote values (default: the development key)
  --service-id ID          what GET /v1/ping answers in "service" (default orvanta)
  --min-version-code N     older X-App-Version values get upgrade_required (default 0: off)
  --no-remote-values       start with no remote values published
)";
}

Result<Options> ParseOptions(int argc, char** argv, const std::string& data_dir) {
  Options o;
  o.config_template = data_dir + "/config-template.json";
  o.signing_key = data_dir + "/dev-signing-key.DEV-ONLY.pem";
  const long long kDay = 86400;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      o.help = true;
      return o;
    }
    // Flags without a value must be handled before the next argument is consumed below.
    if (flag == "--no-remote-values") {
      o.publish_remote_values = false;
      continue;
    }
    if (i + 1 >= argc) return Error::New(flag + " needs a value (or is unknown)");
    // The next argument is taken whatever it looks like: "--state --port" makes "--port" the
    // folder name.
    std::string v = argv[++i];
    auto num = [&](long long min, long long max) { return Number(flag, v, min, max); };
    // Starts as a success, so an error in it can only come from the numeric branch whose flag
    // matched. With "--port 70000" the name matches but the assignment yields an error, so the
    // condition is false, no later name matches, and the chain ends at the !n branch. The test is
    // for success, not for the number, so "--port 0" is accepted.
    Result<long long> n = 0LL;
    if (flag == "--state") {
      o.state_dir = v;
    } else if (flag == "--ready-file") {
      o.ready_file = v;
    } else if (flag == "--node") {
      o.node_flags.push_back(v);
    } else if (flag == "--config-template") {
      o.config_template = v;
    } else if (flag == "--signing-key") {
      o.signing_key = v;
    } else if (flag == "--service-id") {
      o.service_id = v;
    } else if (flag == "--port" && (n = num(0, 65535))) {
      o.port = static_cast<int>(*n);
    } else if (flag == "--bases" && (n = num(1, 8))) {
      o.bases = static_cast<int>(*n);
    } else if (flag == "--admin-port" && (n = num(0, 65535))) {
      o.admin_port = static_cast<int>(*n);
    } else if (flag == "--token-ttl" && (n = num(0, 365 * kDay))) {
      o.backend.access_ttl_s = *n;
    } else if (flag == "--refresh-ttl" && (n = num(1, 3650 * kDay))) {
      o.backend.refresh_ttl_s = *n;
    } else if (flag == "--order-ttl" && (n = num(1, 30 * kDay))) {
      o.backend.order_ttl_s = *n;
    } else if (flag == "--pay-after" && (n = num(0, 30 * kDay))) {
      o.backend.pay_after_s = *n;
    } else if (flag == "--min-version-code" && (n = num(0, 1 << 30))) {
      o.min_version_code = static_cast<int>(*n);
    } else if (!n) {
      return n.error();
    } else {
      return Error::New("unknown flag " + flag);
    }
  }
  return o;
}

}  // namespace orv::devbackend
