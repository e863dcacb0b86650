#include "engine/domain_matcher.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <limits>
#include <map>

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
  // A trie first; below a keyword's end nothing is needed, since reaching
  // that end already decides the search.
  struct Building {
    std::map<unsigned char, std::uint32_t> next;
    bool final = false;
  };
  std::vector<Building> trie(1);
  for (const auto& w : words_) {
    std::uint32_t s = 0;
    for (unsigned char c : w) {
      if (trie[s].final) break;
      auto it = trie[s].next.find(c);
      if (it != trie[s].next.end()) {
        s = it->second;
        continue;
      }
      auto n = static_cast<std::uint32_t>(trie.size());
      trie[s].next.emplace(c, n);
      trie.emplace_back();
      s = n;
    }
    trie[s].final = true;
  }
  // Flattened breadth first: a node's edges sit together (sorted), and every
  // failure link points to an earlier node.
  std::vector<std::uint32_t> order{0};
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Building& b = trie[order[i]];
    Node n;
    n.final = b.final;
    n.firstEdge = static_cast<std::uint32_t>(edgeByte_.size());
    if (!b.final) {
      for (const auto& [c, child] : b.next) {
        edgeByte_.push_back(c);
        edgeTo_.push_back(static_cast<std::uint32_t>(order.size()));
        order.push_back(child);
      }
    }
    n.edges = static_cast<std::uint32_t>(edgeByte_.size()) - n.firstEdge;
    nodes_.push_back(n);
  }
  rootNext_.assign(256, 0);
  for (std::uint32_t e = 0; e < nodes_[0].edges; ++e) rootNext_[edgeByte_[e]] = edgeTo_[e];
  for (std::uint32_t u = 0; u < nodes_.size(); ++u) {
    for (std::uint32_t e = nodes_[u].firstEdge; e < nodes_[u].firstEdge + nodes_[u].edges; ++e) {
      const std::uint32_t v = edgeTo_[e];
      std::uint32_t fail = 0;
      if (u != 0) {
        for (std::uint32_t f = nodes_[u].fail;; f = nodes_[f].fail) {
          std::uint32_t t = step(f, edgeByte_[e]);
          if (t != kNone) {
            fail = t;
            break;
          }
        }
      }
      nodes_[v].fail = fail;
      nodes_[v].final = nodes_[v].final || nodes_[fail].final;
    }
  }
  words_.clear();
  words_.shrink_to_fit();
}

std::uint32_t KeywordSet::step(std::uint32_t s, unsigned char c) const {
  if (s == 0) return rootNext_[c];  // never kNone: the root stays at itself
  const Node& n = nodes_[s];
  auto first = edgeByte_.begin() + n.firstEdge;
  auto last = first + n.edges;
  auto it = std::lower_bound(first, last, c);
  if (it == last || *it != c) return kNone;
  return edgeTo_[static_cast<std::size_t>(it - edgeByte_.begin())];
}

bool KeywordSet::Search(std::string_view host) const {
  if (nodes_.empty()) {
    return std::any_of(words_.begin(), words_.end(), [host](const auto& w) { return host.find(w) != std::string_view::npos; });
  }
  std::uint32_t s = 0;
  if (nodes_[0].final) return true;
  for (unsigned char c : host) {
    for (;;) {
      std::uint32_t t = step(s, c);
      if (t != kNone) {
        s = t;
        break;
      }
      s = nodes_[s].fail;
    }
    if (nodes_[s].final) return true;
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
