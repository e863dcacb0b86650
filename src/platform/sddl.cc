#include "platform/sddl.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <utility>

#include "base/quote.h"

namespace orv::platform {
namespace {

constexpr std::array<std::pair<std::string_view, std::uint32_t>, 17> kRightLetters{{
    {"CC", service_rights::kQueryConfig},
    {"DC", service_rights::kChangeConfig},
    {"LC", service_rights::kQueryStatus},
    {"SW", service_rights::kEnumerateDependents},
    {"RP", service_rights::kStart},
    {"WP", service_rights::kStop},
    {"DT", service_rights::kPauseContinue},
    {"LO", service_rights::kInterrogate},
    {"CR", service_rights::kUserDefinedControl},
    {"SD", service_rights::kDelete},
    {"RC", service_rights::kReadControl},
    {"WD", service_rights::kWriteDac},
    {"WO", service_rights::kWriteOwner},
    {"GA", 0x10000000},
    {"GX", 0x20000000},
    {"GW", 0x40000000},
    {"GR", 0x80000000},
}};

constexpr std::array<std::string_view, 14> kAliases{
    "SY", "BA", "BU", "IU", "SU", "WD", "AU", "LS", "NS", "AN", "CO", "CG", "PU", "BG"};

Error bad(std::string_view what, std::string_view text) {
  return Error::New("sddl: bad " + std::string(what) + " " + GoQuote(text));
}

bool isSidText(std::string_view s) {
  if (s.size() < 5 || s.substr(0, 4) != "S-1-") return false;
  for (char c : s.substr(4)) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return s.back() != '-';
}

Result<std::string> parseTrustee(std::string_view s) {
  for (auto a : kAliases) {
    if (s == a) return std::string(s);
  }
  if (isSidText(s)) return std::string(s);
  return bad("trustee", s);
}

Result<std::uint32_t> parseRights(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    std::uint32_t v = 0;
    for (char c : s.substr(2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) || v > 0x0FFFFFFF) return bad("rights", s);
      v = v * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                                  ? c - '0'
                                                  : std::tolower(c) - 'a' + 10);
    }
    return v;
  }
  if (s.size() % 2 != 0) return bad("rights", s);
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    auto code = s.substr(i, 2);
    bool found = false;
    for (const auto& [letters, bit] : kRightLetters) {
      if (letters == code) {
        v |= bit;
        found = true;
      }
    }
    if (!found) return bad("rights", s);
  }
  return v;
}

// One "(type;flags;rights;object;inherited object;trustee)" without the brackets.
Result<AccessEntry> parseEntry(std::string_view s) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    auto semi = s.find(';', start);
    fields.push_back(s.substr(start, semi == std::string_view::npos ? semi : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  if (fields.size() != 6) return bad("access entry", s);
  AccessEntry e;
  if (fields[0] == "A") {
    e.allow = true;
  } else if (fields[0] == "D") {
    e.allow = false;
  } else {
    return bad("access entry type", fields[0]);
  }
  // Inheritance flags mean nothing on a service object; they are accepted as given.
  for (char c : fields[1]) {
    if (!std::isupper(static_cast<unsigned char>(c))) return bad("access entry flags", fields[1]);
  }
  if (!fields[3].empty() || !fields[4].empty()) return bad("access entry", s);
  auto rights = parseRights(fields[2]);
  if (!rights) return rights.error();
  auto who = parseTrustee(fields[5]);
  if (!who) return who.error();
  e.rights = *rights;
  e.trustee = std::move(*who);
  return e;
}

// The part after "D:": flags, then bracketed entries.
Result<std::optional<AccessList>> parseDacl(std::string_view s) {
  std::size_t open = s.find('(');
  std::string_view flags = s.substr(0, open);
  if (flags == "NO_ACCESS_CONTROL" && open == std::string_view::npos) return std::optional<AccessList>();
  for (std::size_t i = 0; i < flags.size();) {
    if (flags.substr(i, 2) == "AI" || flags.substr(i, 2) == "AR") {
      i += 2;
    } else if (flags[i] == 'P') {
      i += 1;
    } else {
      return bad("access list flags", flags);
    }
  }
  AccessList list;
  while (open != std::string_view::npos && open < s.size()) {
    if (s[open] != '(') return bad("access list", s.substr(open));
    auto close = s.find(')', open);
    if (close == std::string_view::npos) return bad("access list", s.substr(open));
    auto e = parseEntry(s.substr(open + 1, close - open - 1));
    if (!e) return e.error();
    list.push_back(std::move(*e));
    open = close + 1;
  }
  return std::optional<AccessList>(std::move(list));
}

// Where the part starting at `from` ends: at the next "X:" outside brackets.
std::size_t partEnd(std::string_view s, std::size_t from) {
  int depth = 0;
  for (std::size_t i = from; i + 1 < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    if (s[i] == ')') --depth;
    if (depth == 0 && s[i + 1] == ':' && (s[i] == 'O' || s[i] == 'G' || s[i] == 'D' || s[i] == 'S')) {
      return i;
    }
  }
  return s.size();
}

}  // namespace

Result<SecurityDescriptor> ParseSddl(std::string_view text) {
  SecurityDescriptor sd;
  if (text.empty()) return bad("descriptor", text);
  bool seen_o = false, seen_g = false, seen_d = false;
  for (std::size_t i = 0; i < text.size();) {
    if (i + 1 >= text.size() || text[i + 1] != ':') return bad("descriptor", text.substr(i));
    char part = text[i];
    std::size_t end = partEnd(text, i + 2);
    std::string_view body = text.substr(i + 2, end - i - 2);
    if (part == 'O' && !seen_o) {
      auto who = parseTrustee(body);
      if (!who) return who.error();
      sd.owner = std::move(*who);
      seen_o = true;
    } else if (part == 'G' && !seen_g) {
      auto who = parseTrustee(body);
      if (!who) return who.error();
      sd.group = std::move(*who);
      seen_g = true;
    } else if (part == 'D' && !seen_d) {
      auto dacl = parseDacl(body);
      if (!dacl) return dacl.error();
      sd.dacl = std::move(*dacl);
      seen_d = true;
    } else {
      return bad("descriptor part", text.substr(i, end - i));
    }
    i = end;
  }
  return sd;
}

std::string FormatAccessList(const AccessList& list) {
  std::string text = "D:";
  char rights[16];
  for (const auto& e : list) {
    std::snprintf(rights, sizeof rights, "0x%x", static_cast<unsigned>(e.rights));
    text += std::string("(") + (e.allow ? "A" : "D") + ";;" + rights + ";;;" + e.trustee + ")";
  }
  return text;
}

}  // namespace orv::platform
