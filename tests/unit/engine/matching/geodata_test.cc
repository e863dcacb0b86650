/*
 * Checks the parsers of the geosite and geoip lists and the matchers that answer for domain names.
 * Most well-formed lists come from the dat writer's helpers, while odd or damaged ones are put
 * together field by field or from raw bytes. Site entries arrive through a callback, which sites()
 * gathers by requested name; address lists come back as one result per requested code. The
 * matchers are filled, then sealed, then queried, and their answers are compared with a plain
 * substring scan or with an unsealed twin.
 */
#include <gtest/gtest.h>

#include <random>

#include "engine/matching/domain_matcher.h"
#include "engine/matching/geodata.h"
#include "unit/engine/dat_writer.h"

namespace orv::engine {
namespace {

using test::DatDomain;

// name -> "type:value" of each entry handed over, in file order.
std::map<std::string, std::vector<std::string>> sites(std::string_view dat, const std::vector<std::string>& names,
                                                      std::vector<bool>* found = nullptr) {
  std::map<std::string, std::vector<std::string>> out;
  // The index refers to the requested names, not to the entries, so one entry can be handed over
  // several times: "ad.qq.com" below arrives for both "cn" and "cn@ads".
  auto r = ParseGeoSite(Context(), dat, names, [&](std::size_t i, const SiteEntry& e) {
    out[names[i]].push_back(std::to_string(e.type) + ":" + std::string(e.value));
  });
  EXPECT_TRUE(r) << r.error().message();
  // On a failed parse the caller's vector is left as it was.
  if (r && found) *found = *r;
  return out;
}

TEST(GeoSite, ExtractsTheNamedCodesAndAttributes) {
  // The file spells its codes in capitals and one attribute as "ADS", while the requests are in
  // lower case, so both comparisons have to ignore case.
  const std::string dat = test::GeoSiteDat({
      {"US", {DatDomain{2, "us.example", {}}}},
      {"CN", {DatDomain{2, "qq.com", {"cn"}}, DatDomain{3, "ad.qq.com", {"ads", "cn"}}, DatDomain{0, "baidu", {}}}},
      {"CN", {DatDomain{1, "^x\\.", {"ADS"}}}},  // a code given twice: both parts count
  });
  std::vector<bool> found;
  auto got = sites(dat, {"cn", "cn@ads", "cn@!ads", "nope", "cn@none"}, &found);
  // A name counts as found when its code exists, even if its attribute filter then selects
  // nothing, as with "cn@none".
  EXPECT_EQ(found, (std::vector<bool>{true, true, true, false, true}));
  EXPECT_EQ(got["cn"], (std::vector<std::string>{"2:qq.com", "3:ad.qq.com", "0:baidu", "1:^x\\."}));
  EXPECT_EQ(got["cn@ads"], (std::vector<std::string>{"3:ad.qq.com", "1:^x\\."}));
  // The negated form also keeps entries without any attribute, such as "baidu".
  EXPECT_EQ(got["cn@!ads"], (std::vector<std::string>{"2:qq.com", "0:baidu"}));
  // count() is used because indexing the map would itself create the missing name.
  EXPECT_EQ(got.count("nope"), 0u);
  EXPECT_EQ(got.count("cn@none"), 0u) << "the code exists, no entry carries the attribute";
}

// Fields a newer writer may add (any number, any wire type but groups), and
// fields in any order, are read past.
TEST(GeoSite, ReadsPastUnknownFieldsInAnyOrder) {
  std::string domain;
  test::PutBytesField(domain, 2, "qq.com");
  // 300 does not fit in seven bits, so skipping this field means reading a varint of two bytes.
  test::PutVarintField(domain, 9, 300);
  domain += std::string("\x2d\x01\x02\x03\x04", 5);              // field 5, 32-bit
  domain += std::string("\x31\x01\x02\x03\x04\x05\x06\x07\x08", 9);  // field 6, 64-bit
  // The type follows the value and the unknown fields, so an entry is complete only at the end of
  // its message.
  test::PutVarintField(domain, 1, 2);
  std::string site;
  test::PutBytesField(site, 2, domain);
  test::PutBytesField(site, 7, "unknown");
  // Whether the domains are wanted is not known until this field has been read, after them.
  test::PutBytesField(site, 1, "cn");  // the code after its domains
  std::string list;
  test::PutVarintField(list, 2, 1);
  test::PutBytesField(list, 1, site);
  EXPECT_EQ(sites(list, {"cn"})["cn"], (std::vector<std::string>{"2:qq.com"}));
}

// Bytes that are not such a list are refused whole, wherever the damage is;
// no cut of a good file is read past its end.
TEST(GeoData, DamagedBytesAreRefused) {
  // The inner bytes announce a length of 5 but only "ab" follows. The literal is split because
  // \x05ab would be read as a single hex escape. The enclosing lengths are correct, so the damage
  // shows only to a parser that descends to the attribute.
  std::string badDomain;  // a domain whose attribute's key is cut short
  test::PutBytesField(badDomain, 3, std::string("\x0a\x05" "ab", 4));
  std::string badSite;
  test::PutBytesField(badSite, 1, "CN");
  test::PutBytesField(badSite, 2, badDomain);
  std::string badSites;
  test::PutBytesField(badSites, 1, badSite);
  std::string badGeo;  // a CIDR whose address is cut short
  test::PutBytesField(badGeo, 1, "CN");
  test::PutBytesField(badGeo, 2, std::string("\x0a\x05" "ab", 4));
  std::string badIps;
  test::PutBytesField(badIps, 1, badGeo);
  EXPECT_FALSE(ParseGeoSite(Context(), badSites, {"cn"}, [](std::size_t, const SiteEntry&) {}));
  EXPECT_FALSE(ParseGeoIp(Context(), badIps, {"cn"}));
  // Explicit lengths keep the zero byte in "\x02\x00". In the varint rows, 0x80 promises another
  // byte that never comes, and eleven bytes exceed the ten that a 64-bit value can need. The key
  // 0x0b is field 1 with wire type 3, the start of a group.
  const std::pair<const char*, std::string> cases[] = {
      {"length past the end", std::string("\x0a\x05" "CN", 4)},
      {"varint cut short", std::string("\x0a\x80", 2)},
      {"varint of eleven bytes", std::string("\x08") + std::string(10, '\xff') + "\x01"},
      {"field number zero", std::string("\x02\x00", 2)},
      {"group", std::string("\x0b\x0c", 2)},
      {"32-bit cut short", std::string("\x0d\x01\x02", 3)},
  };
  for (const auto& [why, bytes] : cases) {
    auto s = ParseGeoSite(Context(), bytes, {"cn"}, [](std::size_t, const SiteEntry&) {});
    EXPECT_FALSE(s) << why;
    auto ip = ParseGeoIp(Context(), bytes, {"cn"});
    EXPECT_FALSE(ip) << why;
  }
  // The cuts run from one byte to one short of the whole. Length 0 is left out because an empty
  // input holds no broken entry.
  const std::string site = test::GeoSiteDat({{"CN", {DatDomain{2, "qq.com", {"ads"}}, DatDomain{3, "a.cn", {}}}}});
  const std::string ip = test::GeoIpDat({{"CN", {"1.2.3.0/24", "240e::/20"}, true}});
  // One entry each: every cut falls inside it.
  for (std::size_t n = 1; n < site.size(); ++n) {
    EXPECT_FALSE(ParseGeoSite(Context(), site.substr(0, n), {"cn"}, [](std::size_t, const SiteEntry&) {})) << n;
  }
  for (std::size_t n = 1; n < ip.size(); ++n) EXPECT_FALSE(ParseGeoIp(Context(), ip.substr(0, n), {"cn"})) << n;
}

TEST(GeoIp, ExtractsTheNamedCodes) {
  // Well-formed fields with impossible contents: an address of 3 bytes, /33 on 4 bytes and /129 on
  // 16 bytes. Unlike damaged bytes, they are counted as skipped and do not fail the parse.
  std::string badCidrs;
  for (auto [addr, bits] : {std::pair{std::string("\x01\x02\x03", 3), 24}, std::pair{std::string(4, '\x01'), 33},
                            std::pair{std::string(16, '\x20'), 129}}) {
    std::string cidr;
    test::PutBytesField(cidr, 1, addr);
    test::PutVarintField(cidr, 2, static_cast<std::uint64_t>(bits));
    test::PutBytesField(badCidrs, 2, cidr);
  }
  std::string dat = test::GeoIpDat({{"CN", {"1.2.3.0/24", "240e::/20"}, false}, {"JP", {"5.0.0.0/8"}, true}});
  std::string withBad;
  test::PutBytesField(withBad, 1, "us");
  withBad += badCidrs;
  // Top-level entries are repeated fields, so appending one more to a finished list gives a valid
  // longer list.
  test::PutBytesField(dat, 1, withBad);
  // Results follow the order of the request, not of the file, where CN comes before JP.
  auto r = ParseGeoIp(Context(), dat, {"jp", "cn", "us", "de"});
  ASSERT_TRUE(r) << r.error().message();
  const auto& got = *r;
  ASSERT_TRUE(got[0] && got[1] && got[2]);
  EXPECT_FALSE(got[3]);
  EXPECT_TRUE(got[0]->reverse);
  EXPECT_FALSE(got[1]->reverse);
  ASSERT_EQ(got[1]->prefixes.size(), 2u);
  EXPECT_EQ(got[1]->prefixes[0].ToString(), "1.2.3.0/24");
  EXPECT_EQ(got[1]->prefixes[1].ToString(), "240e::/20");
  // The code is present although none of its prefixes was usable, which differs from the absent
  // "de".
  EXPECT_TRUE(got[2]->prefixes.empty());
  EXPECT_EQ(got[2]->skipped, 3u);
}

TEST(GeoData, ParsingStopsWhenItsContextEnds) {
  auto ctx = Context().WithCancel();
  // Cancelled before the parse begins, so the outcome does not depend on timing.
  ctx.Cancel();
  test::DatSite cn{"CN", {}};
  // A long list leaves room for a parser that looks at its context only every so many entries.
  for (int i = 0; i < 5000; ++i) cn.domains.push_back({2, "d" + std::to_string(i) + ".example", {}});
  auto s = ParseGeoSite(ctx, test::GeoSiteDat({cn}), {"cn"}, [](std::size_t, const SiteEntry&) {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrCanceled));
}

// The automaton against a plain scan, on keywords made to overlap (shared
// prefixes and suffixes, one inside another) so failure links are exercised;
// every other round over all byte values, so a node's bitmap spans words.
TEST(KeywordSet, FindsWhatAScanFinds) {
  // The fixed seed makes a failing round repeat exactly.
  std::mt19937 rng(7);
  bool wide = false;
  // Reads wide by reference, so each round's setting applies to keywords and hosts alike.
  auto word = [&](std::size_t maxLen) {
    std::string w(1 + rng() % maxLen, 'a');
    for (auto& c : w) c = wide ? static_cast<char>(rng() % 256) : "ab.c"[rng() % 4];
    return w;
  };
  for (int round = 0; round < 60; ++round) {
    wide = round % 2 == 1;
    KeywordSet set;
    std::vector<std::string> words;
    // Narrow rounds grow from 9 keywords to 67, wide ones from 49 in round 1 to 2369 in round 59.
    for (int i = 0; i < 9 + (wide ? 40 * round : round); ++i) {
      words.push_back(word(wide ? 3 : 6));
      set.Add(words.back());
    }
    set.Seal();
    for (int h = 0; h < 300; ++h) {
      std::string host = word(wide ? 200 : 24);
      bool want = std::any_of(words.begin(), words.end(), [&](const auto& w) { return host.find(w) != std::string::npos; });
      ASSERT_EQ(set.Search(host), want) << host << " round " << round;
    }
  }
}

TEST(DomainMatcher, SealingChangesNoAnswer) {
  DomainMatcher open, sealed;
  std::vector<std::pair<DomainKind, std::string>> entries = {
      {DomainKind::Domain, "qq.com"}, {DomainKind::Full, "a.cn"},  {DomainKind::Full, "qq.com"},
      {DomainKind::Regexp, "^x\\d"},  {DomainKind::Regexp, "z$"},  {DomainKind::Keyword, "Baidu"}};
  for (int i = 0; i < 10; ++i) entries.push_back({DomainKind::Keyword, "kw" + std::to_string(i)});
  for (const auto& [kind, value] : entries) {
    ASSERT_FALSE(open.Add(kind, value));
    ASSERT_FALSE(sealed.Add(kind, value));
  }
  sealed.Seal();
  // The near misses mark each kind's limits: "wwwqq.com" has no label border before "qq.com",
  // "b.a.cn" is only a subdomain of a full name, and "zz.y" does not end in z.
  const std::pair<const char*, bool> hosts[] = {
      {"qq.com", true},   {"www.qq.com", true}, {"wwwqq.com", false}, {"a.cn", true},  {"b.a.cn", false},
      {"x1.test", true},  {"ax1.test", false},  {"buzz", true},       {"zz.y", false}, {"www.baidu.com", true},
      {"kw7.net", true},  {"kw.net", false},    {"com", false},       {"", false}};
  for (auto [host, want] : hosts) {
    EXPECT_EQ(open.Match(host), want) << host;
    EXPECT_EQ(sealed.Match(host), want) << host;
  }
  for (auto [kind, value] : {std::pair{DomainKind::Domain, std::string()}, std::pair{DomainKind::Keyword, std::string()},
                             std::pair{DomainKind::Full, std::string(256, 'a')},
                             std::pair{DomainKind::Regexp, std::string("(a)\\1")}}) {
    // Add returns an error that tests true when it refuses an entry: here an empty value, a name
    // of 256 characters and a pattern with a back-reference.
    EXPECT_TRUE(open.Add(kind, value)) << value;
  }
  EXPECT_FALSE(open.Match("b")) << "an empty keyword would have matched every host";
}

}  // namespace
}  // namespace orv::engine
