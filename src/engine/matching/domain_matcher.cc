#include "engine/matching/domain_matcher.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <functional>
#include <limits>

namespace orv::engine {
namespace {

// A DNS name is at most 253 characters; the slot's size is one byte.
constexpr std::size_t kMaxName = 255;
// Up to this many keywords a scan beats the automaton's pointer chasing.
constexpr std::size_t kHandful = 8;

std::size_t hashOf(std::string_view s) { return std::hash<std::string_view>{}(s); }

std::uint16_t checkOf(std::size_t hash) {
  return static_cast<std::uint16_t>(hash >> (std::numeric_limits<std::size_t>::digits - 16));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::size_t NameTable::probe(std::string_view name, std::size_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint16_t check = checkOf(hash);
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.size == 0) return i;
    if (s.check == check && s.size == name.size() && std::memcmp(chars_.data() + s.offset, name.data(), name.size()) == 0) {
      return i;
    }
  }
}

void NameTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(std::max<std::size_t>(16, old.size() * 2), Slot{});
  for (const Slot& s : old) {
    if (s.size == 0) continue;
    std::string_view name(chars_.data() + s.offset, s.size);
    slots_[probe(name, hashOf(name))] = s;
  }
}

bool NameTable::Add(std::string_view name, std::uint8_t kinds) {
  if (name.empty() || name.size() > kMaxName) return false;
  if (chars_.size() + name.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  if ((count_ + 1) * 2 > slots_.size()) grow();
  const std::size_t hash = hashOf(name);
  Slot& s = slots_[probe(name, hash)];
  if (s.size == 0) {
    s.offset = static_cast<std::uint32_t>(chars_.size());
    s.size = static_cast<std::uint8_t>(name.size());
    s.check = checkOf(hash);
    chars_.append(name);
    ++count_;
  }
  s.kinds |= kinds;
  return true;
}

std::uint8_t NameTable::Find(std::string_view name) const {
  if (count_ == 0 || name.empty() || name.size() > kMaxName) return 0;
  return slots_[probe(name, hashOf(name))].kinds;
}

void KeywordSet::Add(std::string keyword) { words_.push_back(std::move(keyword)); }

void KeywordSet::Seal() {
  if (words_.size() <= kHandful) return;
  // Classes in byte order, so a node's children in byte order are its bits in order.
  class_.assign(256, 0);
  for (const auto& w : words_) {
    for (unsigned char c : w) class_[c] = 1;
  }
  std::vector<unsigned char> byteOf{0};
  for (unsigned c = 0; c < 256; ++c) {
    if (class_[c] == 0) continue;
    class_[c] = static_cast<std::uint16_t>(byteOf.size());
    byteOf.push_back(static_cast<unsigned char>(c));
  }
  stride_ = byteOf.size() / 64 + 2;
  // The trie breadth first straight from the sorted keywords: a node is the
  // run of keywords sharing its path, and its children are numbered together.
  // Below a keyword's end nothing is kept: reaching it decides the search.
  std::sort(words_.begin(), words_.end());
  struct Run {
    std::uint32_t from, to, depth;
  };
  std::vector<Run> runs{{0, static_cast<std::uint32_t>(words_.size()), 0}};
  for (std::uint32_t i = 0; i < runs.size(); ++i) {
    const Run r = runs[i];
    nodes_.resize(nodes_.size() + stride_, 0);
    const bool final = words_[r.from].size() == r.depth;  // the shortest sorts first
    meta(i) = runs.size() | (final ? kFinal : 0);
    if (final) continue;
    for (std::uint32_t j = r.from; j < r.to;) {
      const unsigned char c = static_cast<unsigned char>(words_[j][r.depth]);
      std::uint32_t k = j + 1;
      while (k < r.to && static_cast<unsigned char>(words_[k][r.depth]) == c) ++k;
      nodes_[i * stride_ + class_[c] / 64] |= std::uint64_t{1} << (class_[c] % 64);
      runs.push_back({j, k, r.depth + 1});
      j = k;
    }
  }
  runs = {};
  words_ = {};
  // Failure links in the same order: each points to an earlier node.
  rootNext_.assign(256, 0);
  for (std::uint32_t u = 0; u < nodes_.size() / stride_; ++u) {
    auto child = static_cast<std::uint32_t>(meta(u));
    for (std::size_t w = 0; w + 1 < stride_; ++w) {
      for (std::uint64_t bits = nodes_[u * stride_ + w]; bits != 0; bits &= bits - 1) {
        const unsigned char c = byteOf[w * 64 + static_cast<std::size_t>(std::countr_zero(bits))];
        const std::uint32_t v = child++;
        std::uint32_t fail = 0;
        if (u == 0) {
          rootNext_[c] = v;
        } else {
          for (std::uint32_t f = failOf(u);; f = failOf(f)) {
            if (std::uint32_t t = step(f, c); t != kNone) {
              fail = t;
              break;
            }
          }
        }
        meta(v) |= (std::uint64_t{fail} << 32) | (meta(fail) & kFinal);
      }
    }
  }
}

std::uint32_t KeywordSet::step(std::uint32_t s, unsigned char c) const {
  if (s == 0) return rootNext_[c];  // never kNone: the root stays at itself
  const unsigned cls = class_[c];
  const std::uint64_t* n = &nodes_[s * stride_];
  const std::uint64_t word = n[cls / 64];
  const unsigned bit = cls % 64;
  if (cls == 0 || ((word >> bit) & 1) == 0) return kNone;
  auto index = static_cast<std::uint32_t>(std::popcount(word & ((std::uint64_t{1} << bit) - 1)));
  for (unsigned w = 0; w < cls / 64; ++w) index += static_cast<std::uint32_t>(std::popcount(n[w]));
  return static_cast<std::uint32_t>(n[stride_ - 1]) + index;
}

bool KeywordSet::Search(std::string_view host) const {
  if (nodes_.empty()) {
    return std::any_of(words_.begin(), words_.end(), [host](const auto& w) { return host.find(w) != std::string_view::npos; });
  }
  if ((meta(0) & kFinal) != 0) return true;
  std::uint32_t s = 0;
  for (unsigned char c : host) {
    for (;;) {
      std::uint32_t t = step(s, c);
      if (t != kNone) {
        s = t;
        break;
      }
      s = failOf(s);
    }
    if ((meta(s) & kFinal) != 0) return true;
  }
  return false;
}

Error DomainMatcher::Add(const std::string& entry) {
  auto colon = entry.find(':');
  if (colon == std::string::npos) return Add(DomainKind::Keyword, entry);
  const std::string_view kind = std::string_view(entry).substr(0, colon);
  const std::string_view value = std::string_view(entry).substr(colon + 1);
  if (kind == "full") return Add(DomainKind::Full, value);
  if (kind == "domain") return Add(DomainKind::Domain, value);
  if (kind == "regexp") return Add(DomainKind::Regexp, value);
  return Add(DomainKind::Keyword, value);
}

Error DomainMatcher::Add(DomainKind kind, std::string_view value) {
  if (value.empty()) return Error::New("is empty");  // as a keyword it would match every host
  switch (kind) {
    case DomainKind::Regexp:
      return regexps_.Add(std::string(value));
    case DomainKind::Keyword:
      keywords_.Add(lower(value));
      return {};
    case DomainKind::Domain:
    case DomainKind::Full:
      if (!names_.Add(lower(value), kind == DomainKind::Full ? NameTable::kFull : NameTable::kDomain)) {
        return Error::New("is longer than a host name");
      }
      return {};
  }
  return Error::New("has an unknown type");
}

void DomainMatcher::AddList(std::shared_ptr<const DomainMatcher> list) {
  if (!list->Empty()) lists_.push_back(std::move(list));
}

void DomainMatcher::Seal() {
  names_.Seal();
  keywords_.Seal();
  regexps_.Seal();
}

bool DomainMatcher::Empty() const {
  return names_.Empty() && keywords_.Empty() && regexps_.Empty() && lists_.empty();
}

bool DomainMatcher::Match(std::string_view host) const {
  if (!names_.Empty()) {
    if (names_.Find(host) != 0) return true;
    for (auto dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
      if ((names_.Find(host.substr(dot + 1)) & NameTable::kDomain) != 0) return true;
    }
  }
  if (!keywords_.Empty() && keywords_.Search(host)) return true;
  if (!regexps_.Empty() && regexps_.Search(host)) return true;
  return std::any_of(lists_.begin(), lists_.end(), [host](const auto& l) { return l->Match(host); });
}

}  // namespace orv::engine
