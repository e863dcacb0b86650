#include "base/rawjson.h"

#include <cctype>
#include <cstdint>
#include <cstdio>

namespace orv::rawjson {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string charText(char c) {
  char buf[16];
  auto u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (u < 0x20 || u >= 0x7F) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
  } else {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  }
  return buf;
}

// Recursive-descent validator. Each parse function leaves pos just past the value.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Error document() {
    skipSpace();
    if (Error e = value(0)) return e;
    skipSpace();
    if (pos_ < s_.size()) return invalid("after top-level value");
    return {};
  }

  std::size_t pos() const { return pos_; }
  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  Error value(int depth) {
    if (pos_ >= s_.size()) return eof();
    char c = s_[pos_];
    switch (c) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return invalid("looking for beginning of value");
    }
  }

 private:
  Error eof() { return Error::New("unexpected end of JSON input"); }
  Error invalid(const char* context) {
    if (pos_ >= s_.size()) return eof();
    return Error::New("invalid character " + charText(s_[pos_]) + " " + context);
  }

  Error object(int depth) {
    if (depth > kMaxDepth) return Error::New("exceeded max depth");
    ++pos_;  // {
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; return {}; }
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != '"') return invalid("looking for beginning of object key string");
      if (Error e = string()) return e;
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != ':') return invalid("after object key");
      ++pos_;
      skipSpace();
      if (Error e = value(depth)) return e;
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] == ',') { ++pos_; continue; }
      if (s_[pos_] == '}') { ++pos_; return {}; }
      return invalid("after object key:value pair");
    }
  }

  Error array(int depth) {
    if (depth > kMaxDepth) return Error::New("exceeded max depth");
    ++pos_;  // [
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; return {}; }
    for (;;) {
      skipSpace();
      if (Error e = value(depth)) return e;
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] == ',') { ++pos_; continue; }
      if (s_[pos_] == ']') { ++pos_; return {}; }
      return invalid("after array element");
    }
  }

  Error string() {
    ++pos_;  // opening quote
    while (pos_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') { ++pos_; return {}; }
      if (c < 0x20) return invalid("in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return eof();
        char e = s_[pos_];
        if (e == 'u') {
          for (int i = 1; i <= 4; ++i) {
            if (pos_ + i >= s_.size()) { pos_ = s_.size(); return eof(); }
            char h = s_[pos_ + i];
            if (!std::isxdigit(static_cast<unsigned char>(h))) {
              pos_ += i;
              return invalid("in \\u hexadecimal character escape");
            }
          }
          pos_ += 5;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
            e != 'r' && e != 't') {
          return invalid("in string escape code");
        }
        ++pos_;
        continue;
      }
      ++pos_;
    }
    return eof();
  }

  Error literal(std::string_view word) {
    for (char w : word) {
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != w) {
        return invalid(("in literal " + std::string(word) + " (expecting " + charText(w) + ")").c_str());
      }
      ++pos_;
    }
    return {};
  }

  bool digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  Error number() {
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size()) return eof();
      if (!digit()) return invalid("in numeric literal");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size()) return eof();
      if (!digit()) return invalid("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return eof();
      if (!digit()) return invalid("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    return {};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

void appendUtf8(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::uint32_t hex4(std::string_view s) {
  std::uint32_t v = 0;
  for (char c : s.substr(0, 4)) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
    else v |= static_cast<std::uint32_t>(c - 'A' + 10);
  }
  return v;
}

Error wrongKind(Kind got, const char* want) {
  return Error::New(std::string("cannot read JSON ") + KindName(got) + " as " + want);
}

}  // namespace

Error Validate(std::string_view text) { return Parser(text).document(); }

Kind KindOf(std::string_view raw) {
  raw = trim(raw);
  switch (raw.empty() ? 'n' : raw.front()) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't': return Kind::True;
    case 'f': return Kind::False;
    case 'n': return Kind::Null;
    default: return Kind::Number;
  }
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Object: return "object";
    case Kind::Array: return "array";
    case Kind::String: return "string";
    case Kind::Number: return "number";
    case Kind::True:
    case Kind::False: return "bool";
    case Kind::Null: return "null";
  }
  return "value";
}

Result<std::vector<Member>> ScanObject(std::string_view text) {
  if (Error e = Validate(text)) return e;
  std::string_view s = trim(text);
  Kind k = KindOf(s);
  if (k != Kind::Object) return wrongKind(k, "object");
  std::vector<Member> out;

  // Validated already, so the walk below needs no error checks of its own.
  std::size_t pos = 1;
  auto skip = [&] { while (pos < s.size() && isSpace(s[pos])) ++pos; };
  for (;;) {
    skip();
    if (s[pos] == '}') break;
    std::size_t keyStart = pos;
    Parser kp(s.substr(keyStart));
    kp.value(0);
    std::string_view keyRaw = s.substr(keyStart, kp.pos());
    pos = keyStart + kp.pos();
    skip();
    ++pos;  // ':'
    skip();
    std::size_t valStart = pos;
    Parser vp(s.substr(valStart));
    vp.value(0);
    out.push_back({DecodeString(keyRaw).value(), s.substr(valStart, vp.pos())});
    pos = valStart + vp.pos();
    skip();
    if (s[pos] == ',') { ++pos; continue; }
    break;
  }

  return out;
}

Result<std::vector<std::string_view>> ScanArray(std::string_view text) {
  if (Error e = Validate(text)) return e;
  std::string_view s = trim(text);
  Kind k = KindOf(s);
  if (k != Kind::Array) return wrongKind(k, "array");
  std::vector<std::string_view> out;
  std::size_t pos = 1;
  auto skip = [&] { while (pos < s.size() && isSpace(s[pos])) ++pos; };
  for (;;) {
    skip();
    if (s[pos] == ']') break;
    Parser vp(s.substr(pos));
    vp.value(0);
    out.push_back(s.substr(pos, vp.pos()));
    pos += vp.pos();
    skip();
    if (s[pos] == ',') { ++pos; continue; }
    break;
  }
  return out;
}

Result<std::string> DecodeString(std::string_view raw) {
  raw = trim(raw);
  if (Error e = Validate(raw)) return e;
  Kind k = KindOf(raw);
  if (k != Kind::String) return wrongKind(k, "string");
  std::string out;
  std::string_view s = raw.substr(1, raw.size() - 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') { out.push_back(c); continue; }
    char e = s[++i];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t r = hex4(s.substr(i + 1, 4));
        i += 4;
        if (r >= 0xD800 && r < 0xDC00 && i + 6 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
          std::uint32_t lo = hex4(s.substr(i + 3, 4));
          if (lo >= 0xDC00 && lo < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            r = 0xFFFD;
          }
        } else if (r >= 0xD800 && r < 0xE000) {
          r = 0xFFFD;  // lone surrogate, replaced as the usual decoders do
        }
        appendUtf8(out, r);
        break;
      }
      default: out.push_back(e);  // " \ /
    }
  }
  return out;
}

std::string EncodeString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  char buf[8];
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          std::snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

const Member* Find(const std::vector<Member>& members, std::string_view name) {
  const Member* found = nullptr;
  for (const auto& m : members) {
    if (m.name == name) found = &m;
  }
  return found;
}

}  // namespace orv::rawjson
