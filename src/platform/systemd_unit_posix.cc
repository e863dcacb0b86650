#include "platform/systemd_unit_posix.h"

#include <cctype>
#include <optional>
#include <vector>

#include "base/quote.h"

namespace orv::platform::systemd {
namespace {

constexpr std::string_view kBootTarget = "multi-user.target";
// Display name and description share systemd's one Description line.
constexpr std::string_view kDescriptionJoin = "：";

// A unit without the installer's keys; EditUnit fills them in.
constexpr std::string_view kSkeleton =
    "[Unit]\n"
    "\n"
    "[Service]\n"
    // The service reports ready once its control channel is open.
    "Type=notify\n"
    "User=root\n"
    // Each relayed flow holds several descriptors; the service raises its
    // soft limit to this hard one when it starts.
    "LimitNOFILE=524288\n";

using Lines = std::vector<std::string>;

Lines splitLines(std::string_view text) {
  Lines lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string joinLines(const Lines& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool isSectionHeader(std::string_view line) {
  line = trim(line);
  return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

// The value when `line` sets `key` ("Key=value", spaces around '=' allowed).
std::optional<std::string_view> valueOf(std::string_view line, std::string_view key) {
  line = trim(line);
  if (line.substr(0, key.size()) != key) return std::nullopt;
  auto rest = trim(line.substr(key.size()));
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  return trim(rest.substr(1));
}

// Line index range [begin, end) of the body of `section`; nullopt when absent.
std::optional<std::pair<std::size_t, std::size_t>> findSection(const Lines& lines,
                                                              std::string_view section) {
  std::string header = "[" + std::string(section) + "]";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (trim(lines[i]) != header) continue;
    std::size_t end = i + 1;
    while (end < lines.size() && !isSectionHeader(lines[end])) ++end;
    return std::make_pair(i + 1, end);
  }
  return std::nullopt;
}

// Removes every `key` line of `section` and, when `value` is given, writes one
// where the first was (or at the top of the section, adding the section at the
// end when it is missing).
void setKey(Lines& lines, std::string_view section, std::string_view key,
            const std::optional<std::string>& value) {
  auto range = findSection(lines, section);
  if (!range) {
    if (!value) return;
    if (!lines.empty() && !trim(lines.back()).empty()) lines.emplace_back();
    lines.push_back("[" + std::string(section) + "]");
    range = std::make_pair(lines.size(), lines.size());
  }
  auto [begin, end] = *range;
  std::optional<std::size_t> first;
  for (std::size_t i = begin; i < end;) {
    if (valueOf(lines[i], key)) {
      if (!first) first = i;
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
      --end;
    } else {
      ++i;
    }
  }
  if (value) {
    auto at = first.value_or(begin);
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::string(key) + "=" + *value);
  }
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// '%' starts a systemd specifier; "%%" is a literal one.
std::string escapePercent(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string unescapePercent(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
  }
  return out;
}

// systemd refuses executable paths with quotes, backslashes or control
// characters; anything else runs when quoted, with '%' doubled.
bool isExecutablePathSafe(std::string_view path) {
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '"' || c == '\'') return false;
  }
  return true;
}

std::string quoteExec(std::string_view path) { return "\"" + escapePercent(path) + "\""; }

// The program of an ExecStart value: the first word, quoted or not, without the
// prefixes systemd allows before it.
std::string unquoteExec(std::string_view value) {
  std::string s = unescapePercent(value);
  s.erase(0, s.find_first_not_of("@-:+!"));
  if (s.empty() || s.front() != '"') return s.substr(0, s.find_first_of(" \t"));
  return s.substr(1, s.find('"', 1) - 1);
}

std::optional<std::string_view> findValue(const Lines& lines, std::string_view section,
                                          std::string_view key) {
  auto range = findSection(lines, section);
  if (!range) return std::nullopt;
  for (std::size_t i = range->first; i < range->second; ++i) {
    if (auto v = valueOf(lines[i], key)) return v;
  }
  return std::nullopt;
}

std::string seconds(std::chrono::seconds s) { return std::to_string(s.count()) + "s"; }

}  // namespace

Result<std::string> UnitName(std::string_view service_name) {
  if (service_name.empty()) return Error::New("service name is empty");
  std::string unit;
  for (char c : service_name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '-' && c != '_' && c != '.') {
      return Error::New("service name " + GoQuote(service_name) + " is not a valid unit name");
    }
    unit += static_cast<char>(std::tolower(u));
  }
  return unit + ".service";
}

Result<std::string> EditUnit(std::string_view existing, const ServiceConfig& config) {
  if (config.program_path.empty() || config.program_path.front() != '/' ||
      !isExecutablePathSafe(config.program_path)) {
    return Error::New("program path " + GoQuote(config.program_path) +
                      " cannot be run by systemd (it must be absolute, without quotes, backslashes "
                      "or control characters)");
  }
  if (hasControl(config.display_name) || hasControl(config.description)) {
    return Error::New("service display name and description must be one line of text");
  }
  std::string description = config.display_name;
  if (!config.description.empty()) description += std::string(kDescriptionJoin) + config.description;

  Lines lines = splitLines(existing);
  setKey(lines, "Unit", "Description", escapePercent(description));
  setKey(lines, "Service", "ExecStart", quoteExec(config.program_path));
  std::optional<std::string> wanted_by;
  if (config.start_type == StartType::Automatic) wanted_by = std::string(kBootTarget);
  setKey(lines, "Install", "WantedBy", wanted_by);
  return joinLines(lines);
}

Result<std::string> RenderUnit(const ServiceConfig& config) { return EditUnit(kSkeleton, config); }

Result<ServiceConfig> ReadUnit(std::string_view text) {
  Lines lines = splitLines(text);
  auto exec = findValue(lines, "Service", "ExecStart");
  if (!exec || exec->empty()) return Error::New("unit has no ExecStart");
  ServiceConfig config;
  config.program_path = unquoteExec(*exec);
  std::string description = unescapePercent(findValue(lines, "Unit", "Description").value_or(""));
  auto join = description.find(kDescriptionJoin);
  config.display_name = description.substr(0, join);
  if (join != std::string::npos) config.description = description.substr(join + kDescriptionJoin.size());
  config.start_type = findValue(lines, "Install", "WantedBy") ? StartType::Automatic : StartType::Manual;
  return config;
}

std::string RenderRecovery(const RecoveryPolicy& policy) {
  std::string steps;
  for (auto d : policy.restart_delays) steps += (steps.empty() ? "" : ", ") + seconds(d);
  std::string text =
      "# Restart after failures (" + (steps.empty() ? std::string("none") : steps) +
      "; failure count reset after " + seconds(policy.reset_after) + ").\n"
      "# systemd keeps one restart delay, so the first one is used, and restarting\n"
      "# never gives up, as the last step repeats for every later failure.\n"
      "[Unit]\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n";
  if (policy.restart_delays.empty()) return text + "Restart=no\n";
  return text + "Restart=on-failure\nRestartSec=" + seconds(policy.restart_delays.front()) + "\n";
}

}  // namespace orv::platform::systemd
