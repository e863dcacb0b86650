/*
 * Scrubs a text in stages whose order matters: registered values first, then the home folder, then
 * one regular expression pass, and last the login name. The pass copies the text through match by
 * match and decides for each kind whether to replace it, keep a prefix or leave it alone. IP
 * candidates are parsed into bytes, so reserved ranges and look-alikes stay readable. Numbered
 * placeholders come from one map held by the Redactor, so everything to be registered goes in
 * before Apply, and texts that should share numbering go through the same object.
 */
#include "app/report/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

namespace orv::app {
namespace {

using Bytes4 = std::array<std::uint8_t, 4>;
using Bytes16 = std::array<std::uint8_t, 16>;

// Strict dotted quad: four decimal parts of one to three digits and nothing after them. Leading
// zeros are read as decimal, so "010" is 10. A fourth digit is left unread and fails the next dot
// or the end check.
std::optional<Bytes4> parseV4(std::string_view s) {
  Bytes4 out{};
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= s.size() || s[at] != '.') return std::nullopt;
      ++at;
    }
    std::size_t start = at;
    unsigned v = 0;
    while (at < s.size() && at - start < 3 && std::isdigit(static_cast<unsigned char>(s[at]))) v = v * 10 + (s[at++] - '0');
    if (at == start || v > 255) return std::nullopt;
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  }
  return at == s.size() ? std::optional(out) : std::nullopt;
}

// Groups of up to four hex digits, one "::" at most, an IPv4 tail allowed.
std::optional<Bytes16> parseV6(std::string_view s) {
  // Groups before the "::" collect in head, those after it in tail; the zeros between them are
  // only placed once both counts are known.
  std::vector<std::uint16_t> head, tail;
  bool gap = false;
  std::size_t at = 0;
  if (s.substr(0, 2) == "::") {
    gap = true;
    at = 2;
  }
  while (at < s.size()) {
    auto& groups = gap ? tail : head;
    if (s.find('.', at) != std::string_view::npos && s.find(':', at) == std::string_view::npos) {
      auto v4 = parseV4(s.substr(at));
      if (!v4) return std::nullopt;
      groups.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      at = s.size();
      break;
    }
    std::size_t start = at;
    unsigned v = 0;
    while (at < s.size() && at - start < 4 && std::isxdigit(static_cast<unsigned char>(s[at]))) {
      v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(s[at])) ? s[at] - '0' : (std::tolower(s[at]) - 'a' + 10));
      ++at;
    }
    if (at == start) return std::nullopt;
    groups.push_back(static_cast<std::uint16_t>(v));
    if (at == s.size()) break;
    if (s[at] != ':') return std::nullopt;
    ++at;
    if (at < s.size() && s[at] == ':') {
      if (gap) return std::nullopt;
      gap = true;
      // A second colon is consumed here, so "1::" may end the text, while the single trailing
      // colon in "1:" is refused below.
      ++at;
    } else if (at == s.size()) {
      return std::nullopt;
    }
  }
  std::size_t n = head.size() + tail.size();
  // With a gap at most seven groups may be written, as "::" stands for at least one; without it
  // there must be exactly eight.
  if (gap ? n > 7 : n != 8) return std::nullopt;
  Bytes16 out{};
  for (std::size_t i = 0; i < head.size(); ++i) {
    out[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(head[i]);
  }
  for (std::size_t i = 0; i < tail.size(); ++i) {
    // Tail groups are right-aligned: for "1::8" the tail holds one group, g is 8 - 1 + 0 = 7, and
    // the 8 lands in bytes 14 and 15.
    std::size_t g = 8 - tail.size() + i;
    out[2 * g] = static_cast<std::uint8_t>(tail[i] >> 8);
    out[2 * g + 1] = static_cast<std::uint8_t>(tail[i]);
  }
  return out;
}

// The masks select whole blocks: 0xc0 on the second byte covers 100.64 to 100.127, and 0xf0 covers
// 172.16 to 172.31. The first-byte test from 224 up also takes in 255.255.255.255.
bool privateV4(const Bytes4& a) {
  return a[0] == 0 || a[0] == 10 || a[0] == 127 || a[0] >= 224 ||     // this network, private, loopback, multicast
         (a[0] == 100 && (a[1] & 0xc0) == 64) ||                       // shared address space
         (a[0] == 169 && a[1] == 254) || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 192 && a[1] == 0 && a[2] == 2) || (a[0] == 198 && a[1] == 51 && a[2] == 100) ||
         (a[0] == 203 && a[1] == 0 && a[2] == 113);                    // documentation
}

bool privateV6(const Bytes16& a) {
  bool zeroHead = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; });
  if (zeroHead && a[10] == 0xff && a[11] == 0xff) return privateV4({a[12], a[13], a[14], a[15]});  // mapped
  // Only global unicast (2000::/3) reaches anyone; of it, the documentation
  // prefix names nobody. Everything else (::1, link-local, unique local,
  // multicast) stays in the text, as do words like "a::b" that parse as
  // addresses.
  return (a[0] & 0xe0) != 0x20 || (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8);
}

bool wordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Replaces `value` everywhere in `text`; with `whole`, only where it is not
// part of a longer word.
void replaceAll(std::string& text, const std::string& value, const std::string& with, bool whole) {
  if (value.empty()) return;
  for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, at)) {
    bool bounded = !whole || ((at == 0 || !wordByte(text[at - 1])) &&
                              (at + value.size() >= text.size() || !wordByte(text[at + value.size()])));
    if (!bounded) {
      at += value.size();
      continue;
    }
    text.replace(at, value.size(), with);
    // Continues after the inserted text; a replacement that contains the value, such as "<home>"
    // for "home", would otherwise be matched forever.
    at += with.size();
  }
}

// One pass finds every kind of private value; the first group that took part
// names the kind.
enum Group {
  // The numbers are the capture groups of finder() in order of their opening parentheses, so both
  // must change together. kGroups equals the last one and sizes the match array.
  kEmail = 1, kUuid, kHex, kJwt, kKey, kKeyValue, kBearer, kBearerValue, kUserDir, kUserDirName, kV6, kV4, kTron, kToken,
  kGroups = kToken
};

// Compiled once, on first use. At the same starting position RE2 prefers the earlier alternative,
// so the broad run of 24 or more characters comes last, or it would claim UUIDs. Values after a
// key cannot contain "<", which keeps "token=<token-1>" from being replaced a second time.
const RE2& finder() {
  static const RE2 re(
      "([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)+)"
      "|\\b([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})\\b"
      "|\\b(0x[0-9a-fA-F]{40,})\\b"
      "|\\b(eyJ[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]*)"
      "|((?i:access_?token|refresh_?token|token|secret|password|passwd|api_?key|private_?key|user_?id|device_?id|"
      "tx_?hash|sub_?url|invite_?code)[\"']?\\s*[:=]\\s*[\"']?)([^\"'\\s,;&}<>]+)"
      "|((?i:bearer)\\s+)([A-Za-z0-9._~+/=-]+)"
      "|((?:/home/|/Users/|[A-Za-z]:[\\\\/]+Users[\\\\/]+))([^/\\\\\\s\"'<>]+)"
      "|((?:[0-9A-Fa-f]{0,4}:){2,7}[0-9A-Fa-f]{0,4}(?:\\.[0-9]{1,3}){0,3})"
      "|\\b((?:[0-9]{1,3}\\.){3}[0-9]{1,3})\\b"
      "|\\b(T[1-9A-HJ-NP-Za-km-z]{33})\\b"
      "|([A-Za-z0-9_-]{24,})");
  return re;
}

// A run of letters and digits long enough to be a key rather than a word:
// both letters and digits in it.
bool tokenLike(std::string_view s) {
  int digits = 0, letters = 0;
  for (char c : s) {
    digits += std::isdigit(static_cast<unsigned char>(c)) != 0;
    letters += std::isalpha(static_cast<unsigned char>(c)) != 0;
  }
  // Asking for two of each leaves long hyphenated words and separator lines in the text.
  return digits >= 2 && letters >= 2;
}

// The key arrives with its separators and quotes, so only the letters are compared: `User_ID": "`
// becomes "userid" and yields "user-id".
std::string keyKind(std::string_view key) {
  std::string k;
  for (char c : key) {
    if (std::isalpha(static_cast<unsigned char>(c))) k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (k.rfind("userid", 0) == 0) return "user-id";
  if (k.rfind("deviceid", 0) == 0) return "device-id";
  return "secret";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// False means either a reserved address or no address at all; callers here leave the text
// unchanged in both cases.
bool PublicIp(std::string_view text) {
  if (auto v4 = parseV4(text)) return !privateV4(*v4);
  if (auto v6 = parseV6(text)) return !privateV6(*v6);
  return false;
}

void Redactor::Known(std::string_view kind, std::string_view value) {
  // Shorter values would hit ordinary text; none of the kinds is that short.
  if (value.size() < 4) return;
  // A value registered twice keeps the kind it was given first.
  for (const auto& k : known_) {
    if (k.first == value) return;
  }
  known_.emplace_back(std::string(value), std::string(kind));
  // Longest first, so a value holding another is replaced whole.
  std::stable_sort(known_.begin(), known_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

void Redactor::Home(std::string_view folder) {
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.remove_suffix(1);
  // After trimming, "/" and "C:" are too short to store; replacing them would hit nearly every
  // path.
  if (folder.size() > 3) home_ = folder;
}

// Very common account names and single letters are ignored, since replacing them would damage
// ordinary log lines. The comparison ignores case, but the name is stored as given.
void Redactor::UserName(std::string_view name) {
  static const std::array<std::string_view, 6> kCommon = {"root", "admin", "administrator", "user", "system", "guest"};
  if (name.size() >= 2 && std::find(kCommon.begin(), kCommon.end(), lower(name)) == kCommon.end()) user_ = name;
}

std::string Redactor::placeholder(const std::string& kind, const std::string& value) {
  auto [it, fresh] = given_.try_emplace({kind, value});
  // Counting is per kind and starts at 1, so two addresses and one e-mail give "<ip-1>", "<ip-2>"
  // and "<email-1>".
  if (fresh) it->second = "<" + kind + "-" + std::to_string(++counts_[kind]) + ">";
  return it->second;
}

std::string Redactor::Apply(std::string_view input) {
  std::string text(input);
  // Each known value draws its number here even if the text does not contain it, so the numbers
  // seen in a report may have gaps.
  for (const auto& [value, kind] : known_) replaceAll(text, value, placeholder(kind, value), false);
  if (!home_.empty()) {
    // The same folder may be written with either slash, so it is tried as given, then all forward,
    // then all backward. This precedes patterns(), which would turn "/home/anna" into
    // "/home/<user>" and leave nothing for home_ to match.
    std::string other = home_;
    std::replace(other.begin(), other.end(), '\\', '/');
    replaceAll(text, home_, "<home>", false);
    replaceAll(text, other, "<home>", false);
    std::replace(other.begin(), other.end(), '/', '\\');
    replaceAll(text, other, "<home>", false);
  }
  text = patterns(text);
  if (!user_.empty()) replaceAll(text, user_, "<user>", true);
  return text;
}

std::string Redactor::patterns(std::string_view text) {
  const RE2& re = finder();
  std::string out;
  out.reserve(text.size());
  std::array<re2::StringPiece, kGroups + 1> m;
  std::size_t at = 0;
  while (at < text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), at, text.size(), RE2::UNANCHORED, m.data(), m.size())) {
    const std::size_t start = static_cast<std::size_t>(m[0].data() - text.data());
    out.append(text.substr(at, start - at));
    std::string whole(m[0].data(), m[0].size());
    auto group = [&](int g) { return std::string(m[static_cast<std::size_t>(g)].data(), m[static_cast<std::size_t>(g)].size()); };
    // RE2 gives a group that took no part a null data pointer; an empty size would not tell it
    // from a group that matched nothing.
    auto took = [&](int g) { return m[static_cast<std::size_t>(g)].data() != nullptr; };
    if (took(kEmail)) {
      // Lower-casing makes spellings that differ only in case share a placeholder. Kinds where
      // case carries meaning, such as the JWT, are passed on unchanged.
      out += placeholder("email", lower(whole));
    } else if (took(kUuid)) {
      out += placeholder("uuid", lower(whole));
    } else if (took(kHex)) {
      // "0x" plus 40 hex digits is 42 characters and is labelled a wallet; a longer run, such as
      // 66 characters, is a token.
      out += placeholder(whole.size() == 42 ? "wallet" : "token", lower(whole));
    } else if (took(kJwt)) {
      out += placeholder("token", whole);
    } else if (took(kKey)) {
      // The key, separator and opening quote are kept, so `password="abc"` reads
      // `password="<secret-1>"`.
      out += group(kKey) + placeholder(keyKind(group(kKey)), group(kKeyValue));
    } else if (took(kBearer)) {
      out += group(kBearer) + placeholder("token", group(kBearerValue));
    } else if (took(kUserDir)) {
      out += group(kUserDir) + "<user>";
    } else if (took(kV6)) {
      // Inside a word ("orv::engine") it is no address.
      const std::size_t end = start + whole.size();
      bool inWord = (start > 0 && (wordByte(text[start - 1]) || text[start - 1] == '.')) ||
                    (end < text.size() && (wordByte(text[end]) || text[end] == ':'));
      // The pattern is loose on purpose of matching short forms, so the parser decides: "12:34:56"
      // matches it, but has three groups and no "::", and the time stays.
      out += !inWord && PublicIp(whole) ? placeholder("ip", lower(whole)) : whole;
    } else if (took(kV4)) {
      out += PublicIp(whole) ? placeholder("ip", whole) : whole;
    } else if (took(kTron)) {
      out += placeholder("wallet", whole);
    } else {
      out += tokenLike(whole) ? placeholder("token", whole) : whole;
    }
    // An empty match cannot happen (every branch takes a byte); stay safe.
    at = start + std::max<std::size_t>(m[0].size(), 1);
    if (m[0].size() == 0) out += text[start];
  }
  // Copies what follows the last match, or the whole text when nothing matched.
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

}  // namespace orv::app
