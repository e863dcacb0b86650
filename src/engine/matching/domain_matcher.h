// Domain entries compiled for matching host names: exact names and
// domain-and-subdomain suffixes in one hashed table, substrings in one
// automaton, regular expressions in one RE2 set. Sized for whole country
// lists (~100k entries): a lookup costs a few hashes and one pass over the
// host, whatever the list's size. Built on one thread; read-only afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/matching/domain_regexp.h"

namespace orv::engine {

// What a domain entry's value means; the numbers are those of geosite.dat.
enum class DomainKind : std::uint8_t {
  Keyword = 0,  // a substring of the host
  Regexp = 1,   // searched anywhere in the host
  Domain = 2,   // the name and every name under it
  Full = 3,     // the name alone
};

// Exact names, each with the kinds it was added as, in one open-addressed
// table over one character buffer: about 30 bytes a name, where a node-based
// set takes a node, a string and a bucket each.
class NameTable {
 public:
  static constexpr std::uint8_t kFull = 1;
  static constexpr std::uint8_t kDomain = 2;

  // False (nothing added) for a name that is empty or longer than any host
  // name can be.
  bool Add(std::string_view name, std::uint8_t kinds);
  // The kinds `name` was added as; 0 when it was not.
  std::uint8_t Find(std::string_view name) const;
  bool Empty() const { return count_ == 0; }
  void Seal() { chars_.shrink_to_fit(); }

 private:
  struct Slot {
    std::uint32_t offset = 0;
    std::uint8_t size = 0;  // 0: free
    std::uint8_t kinds = 0;
    std::uint16_t check = 0;  // high bits of the hash: most misses end without a compare
  };
  std::size_t probe(std::string_view name, std::size_t hash) const;
  void grow();

  std::string chars_;
  std::vector<Slot> slots_;  // a power of two in size, at most half full
  std::size_t count_ = 0;
};

// Substring search for many keywords in one pass over the host
// (Aho–Corasick) once sealed; a handful are scanned one by one. A node is a
// bitmap of the byte classes it has children for, its first child (children
// are numbered together, so a child is found by counting bits) and its
// failure link, in one run of words: a step touches one cache line.
class KeywordSet {
 public:
  void Add(std::string keyword);
  // Builds the automaton; no Add after it.
  void Seal();
  bool Empty() const { return words_.empty() && nodes_.empty(); }
  bool Search(std::string_view host) const;

 private:
  // The state after `s` reads `c`, or kNone.
  std::uint32_t step(std::uint32_t s, unsigned char c) const;
  std::uint64_t& meta(std::uint32_t s) { return nodes_[s * stride_ + stride_ - 1]; }
  std::uint64_t meta(std::uint32_t s) const { return nodes_[s * stride_ + stride_ - 1]; }
  std::uint32_t failOf(std::uint32_t s) const { return static_cast<std::uint32_t>(meta(s) >> 32) & 0x7fffffff; }
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  static constexpr std::uint64_t kFinal = std::uint64_t{1} << 63;  // in meta: a keyword ends here or at a suffix

  std::vector<std::string> words_;  // until sealed into the automaton
  std::vector<std::uint16_t> class_;     // byte -> 1..256 for bytes in some keyword, 0 for the rest
  std::size_t stride_ = 0;               // bitmap words + one meta word (first child | failure link << 32)
  std::vector<std::uint64_t> nodes_;     // node 0 is the root
  std::vector<std::uint32_t> rootNext_;  // 256 entries: the root is the busiest state
};

class DomainMatcher {
 public:
  // "domain:x", "full:x", "keyword:x", "regexp:x" or a plain keyword, as a
  // document writes it (without "geosite:"). An error (and nothing added) for
  // a pattern that cannot be compiled.
  Error Add(const std::string& entry);
  // One entry of `kind`; names are compared in lower case. An error (and
  // nothing added) for a bad pattern or a value no host can match.
  Error Add(DomainKind kind, std::string_view value);
  // A named list, shared with every other matcher that names it.
  void AddList(std::shared_ptr<const DomainMatcher> list);
  // Builds the one-pass structures; no Add after it. Matching gives the same
  // answers without it, only slower for long lists.
  void Seal();
  bool Empty() const;
  // `host` in lower case, as destinations and DNS questions carry it.
  bool Match(std::string_view host) const;

 private:
  NameTable names_;
  KeywordSet keywords_;
  DomainRegexpSet regexps_;
  std::vector<std::shared_ptr<const DomainMatcher>> lists_;
};

}  // namespace orv::engine
