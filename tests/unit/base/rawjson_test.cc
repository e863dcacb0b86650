/*
 * Checks a JSON scanner that splits objects and arrays into pieces of their original text, leaving
 * the decoding of values to separate calls.
 */
#include "base/rawjson.h"

#include <gtest/gtest.h>

using namespace orv;

TEST(RawJson, MembersKeepExactValueText) {
  auto m = rawjson::ScanObject(R"( {"port": 0 ,"b":{"x" : [1, 2.50]},"s":"\u8282\n", "n":null} )");
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[0].name, "port");
  // The space around a value is dropped, the space inside one is kept, as the next member shows.
  EXPECT_EQ((*m)[0].raw, "0");
  EXPECT_EQ((*m)[1].raw, R"({"x" : [1, 2.50]})");
  EXPECT_EQ((*m)[2].raw, R"("\u8282\n")");
  EXPECT_EQ(rawjson::DecodeString((*m)[2].raw).value(), "节\n");
  EXPECT_EQ(rawjson::KindOf((*m)[3].raw), rawjson::Kind::Null);
}

TEST(RawJson, EscapedNamesAreDecodedAndLastDuplicateWins) {
  auto m = rawjson::ScanObject(R"({"\u0061pi":1,"a":1,"a":2})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)[0].name, "api");
  EXPECT_EQ(rawjson::Find(*m, "a")->raw, "2");
  EXPECT_EQ(rawjson::Find(*m, "zz"), nullptr);
}

// The message names the first character that cannot follow: in "01" the 0 is already a complete
// number, so the 1 comes after the value.
TEST(RawJson, RejectsInvalidDocuments) {
  struct Case { const char* in; const char* want; } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"01", "invalid character '1' after top-level value"},
      {"\"a\tb\"", "invalid character '\\x09' in string literal"},
      {"nul", "unexpected end of JSON input"},
      {"[1 2]", "invalid character '2' after array element"},
  };
  for (const auto& c : cases) {
    Error e = rawjson::Validate(c.in);
    ASSERT_TRUE(e) << c.in;
    EXPECT_EQ(e.message(), c.want) << c.in;
  }
  // The brackets balance, so only the depth, one past the limit, can be the error.
  EXPECT_TRUE(rawjson::Validate(std::string(rawjson::kMaxDepth + 1, '[') +
                                std::string(rawjson::kMaxDepth + 1, ']')));
}

TEST(RawJson, KindMismatchesAreErrors) {
  // A null is not taken for an empty object.
  EXPECT_FALSE(rawjson::ScanObject("null").ok());
  EXPECT_FALSE(rawjson::ScanObject("[]").ok());
  EXPECT_FALSE(rawjson::ScanArray("{}").ok());
  auto a = rawjson::ScanArray(R"([ {"a":1} , null ])");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0], R"({"a":1})");
  // Only quotes, backslashes and control characters are escaped; other text stays UTF-8.
  EXPECT_EQ(rawjson::EncodeString("a\"\\\n\x01节"), "\"a\\\"\\\\\\n\\u0001节\"");
}
