#include "engine/matching/geodata.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "engine/engine.h"

namespace orv::engine {
namespace {

// One message's fields in the protobuf wire format: a varint key (field
// number << 3 | wire type), then a varint (type 0), 8 bytes (1), a varint
// length and that many bytes (2) or 4 bytes (5). Groups (3, 4) never occur in
// these lists and are refused with anything else that does not fit.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : rest_(bytes) {}

  // Moves to the next field; false at the end, or at bytes that are not a
  // field (then Bad()).
  bool Next() {
    if (rest_.empty() || bad_) return false;
    std::uint64_t key = 0;
    if (!varint(key)) return fail();
    number_ = key >> 3;
    type_ = static_cast<unsigned>(key & 7);
    if (number_ == 0) return fail();
    switch (type_) {
      case 0:
        if (!varint(value_)) return fail();
        return true;
      case 1:
      case 5: {
        std::size_t n = type_ == 1 ? 8 : 4;
        if (rest_.size() < n) return fail();
        rest_.remove_prefix(n);
        return true;
      }
      case 2: {
        std::uint64_t n = 0;
        if (!varint(n) || n > rest_.size()) return fail();
        bytes_ = rest_.substr(0, static_cast<std::size_t>(n));
        rest_.remove_prefix(static_cast<std::size_t>(n));
        return true;
      }
      default:
        return fail();
    }
  }
  bool Is(std::uint64_t number, unsigned type) const { return number_ == number && type_ == type; }
  std::uint64_t Varint() const { return value_; }
  std::string_view Bytes() const { return bytes_; }
  bool Bad() const { return bad_; }
  const char* At() const { return rest_.data(); }

 private:
  bool varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && !rest_.empty(); shift += 7) {
      auto b = static_cast<unsigned char>(rest_.front());
      rest_.remove_prefix(1);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;  // cut short, or longer than ten bytes
  }
  bool fail() {
    bad_ = true;
    return false;
  }

  std::string_view rest_;
  std::uint64_t number_ = 0;
  unsigned type_ = 0;
  std::uint64_t value_ = 0;
  std::string_view bytes_;
  bool bad_ = false;
};

constexpr unsigned kVarint = 0;
constexpr unsigned kBytes = 2;

// The value of bytes field 1 of `msg` (the last one, as protobuf reads a
// field given twice); nullopt when `msg` is damaged.
std::optional<std::string_view> fieldOne(std::string_view msg) {
  Fields f(msg);
  std::string_view out;
  while (f.Next()) {
    if (f.Is(1, kBytes)) out = f.Bytes();
  }
  if (f.Bad()) return std::nullopt;
  return out;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

Error damaged(std::string_view dat, const char* at) {
  return Error::New("damaged near byte " + std::to_string(at - dat.data()));
}

struct SiteName {
  std::string_view code;
  std::string_view attr;  // empty: every entry
  bool without = false;   // "@!attr": the entries without it
};

SiteName splitName(std::string_view name) {
  SiteName out{name.substr(0, name.find('@')), {}, false};
  if (out.code.size() < name.size()) {
    out.attr = name.substr(out.code.size() + 1);
    if (!out.attr.empty() && out.attr.front() == '!') {
      out.without = true;
      out.attr.remove_prefix(1);
    }
  }
  return out;
}

bool plainWord(std::string_view s, bool bang) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [bang](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || (bang && c == '!');
  });
}

// The context's end, looked at every 1024 entries: often enough to end a
// long parse promptly, seldom enough to cost nothing.
class Pace {
 public:
  explicit Pace(const Context& ctx) : ctx_(ctx) {}
  Error Step() { return (++steps_ & 1023) == 0 ? ctx_.Err() : Error(); }

 private:
  const Context& ctx_;
  std::size_t steps_ = 0;
};

// Both files are a list of field 1 entries, each with its code in field 1 and
// its items in field 2: `each(code, entry)` for every entry, and
// `item(bytes)` for every item of one. The first error ends the walk.
template <class Each>
Error forEachList(std::string_view dat, Pace& pace, Each each) {
  Fields list(dat);
  while (list.Next()) {
    if (Error e = pace.Step()) return e;
    if (!list.Is(1, kBytes)) continue;
    auto code = fieldOne(list.Bytes());
    if (!code) return damaged(dat, list.Bytes().data());
    if (Error e = each(*code, list.Bytes())) return e;
  }
  if (list.Bad()) return damaged(dat, list.At());
  return {};
}

template <class Item>
Error forEachItem(std::string_view dat, std::string_view entry, Pace& pace, Item item) {
  Fields f(entry);
  while (f.Next()) {
    if (!f.Is(2, kBytes)) continue;
    if (Error e = pace.Step()) return e;
    if (Error e = item(f.Bytes())) return e;
  }
  if (f.Bad()) return damaged(dat, f.At());
  return {};
}

}  // namespace

bool ValidListName(ListKind kind, std::string_view name) {
  if (name.size() > 128) return false;
  if (kind == ListKind::GeoIp) return plainWord(name, false);
  auto at = name.find('@');
  if (at == std::string_view::npos) return plainWord(name, true);
  std::string_view attr = name.substr(at + 1);
  if (!attr.empty() && attr.front() == '!') attr.remove_prefix(1);
  return plainWord(name.substr(0, at), true) && plainWord(attr, false);
}

std::string AssetDir() {
  const char* v = std::getenv(kAssetDirEnv);
  return v ? v : "";
}

Result<std::vector<bool>> ParseGeoSite(const Context& ctx, std::string_view dat, const std::vector<std::string>& names,
                                       const std::function<void(std::size_t, const SiteEntry&)>& add) {
  std::vector<SiteName> wants;
  for (const auto& n : names) wants.push_back(splitName(n));
  std::vector<bool> found(names.size());
  std::vector<std::size_t> hits;
  std::vector<std::string_view> attrs;
  Pace pace(ctx);
  Error e = forEachList(dat, pace, [&](std::string_view code, std::string_view site) -> Error {
    hits.clear();
    for (std::size_t i = 0; i < wants.size(); ++i) {
      if (sameIgnoringCase(code, wants[i].code)) hits.push_back(i);
    }
    if (hits.empty()) return {};
    for (auto i : hits) found[i] = true;
    return forEachItem(dat, site, pace, [&](std::string_view domain) -> Error {
      SiteEntry entry;
      attrs.clear();
      Fields d(domain);
      while (d.Next()) {
        if (d.Is(1, kVarint)) {
          entry.type = d.Varint();
        } else if (d.Is(2, kBytes)) {
          entry.value = d.Bytes();
        } else if (d.Is(3, kBytes)) {
          auto key = fieldOne(d.Bytes());
          if (!key) return damaged(dat, d.Bytes().data());
          attrs.push_back(*key);
        }
      }
      if (d.Bad()) return damaged(dat, d.At());
      for (auto i : hits) {
        const SiteName& w = wants[i];
        if (!w.attr.empty()) {
          bool has = std::any_of(attrs.begin(), attrs.end(), [&w](std::string_view a) { return sameIgnoringCase(a, w.attr); });
          if (has == w.without) continue;
        }
        add(i, entry);
      }
      return {};
    });
  });
  if (e) return e;
  return found;
}

Result<std::vector<std::optional<GeoIpList>>> ParseGeoIp(const Context& ctx, std::string_view dat,
                                                         const std::vector<std::string>& codes) {
  std::vector<std::optional<GeoIpList>> out(codes.size());
  Pace pace(ctx);
  Error e = forEachList(dat, pace, [&](std::string_view code, std::string_view geo) -> Error {
    auto want = std::find_if(codes.begin(), codes.end(), [&](const std::string& c) { return sameIgnoringCase(code, c); });
    if (want == codes.end()) return {};
    auto& into = out[static_cast<std::size_t>(want - codes.begin())];
    if (!into) into.emplace();
    Fields f(geo);
    while (f.Next()) {
      if (f.Is(3, kVarint)) into->reverse = f.Varint() != 0;
    }
    return forEachItem(dat, geo, pace, [&](std::string_view cidr) -> Error {
      std::string_view ip;
      std::uint64_t bits = 0;
      Fields c(cidr);
      while (c.Next()) {
        if (c.Is(1, kBytes)) ip = c.Bytes();
        else if (c.Is(2, kVarint)) bits = c.Varint();
      }
      if (c.Bad()) return damaged(dat, c.At());
      if ((ip.size() != 4 && ip.size() != 16) || bits > ip.size() * 8) {
        ++into->skipped;
        return {};
      }
      IpPrefix p;
      p.address.v6 = ip.size() == 16;
      std::memcpy(p.address.bytes.data(), ip.data(), ip.size());
      p.bits = static_cast<int>(bits);
      into->prefixes.push_back(p);
      return {};
    });
  });
  if (e) return e;
  return out;
}

}  // namespace orv::engine
