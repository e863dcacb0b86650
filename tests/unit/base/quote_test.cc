/*
 * Compares string quoting and duration text with the output Go gives for the same values.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

using namespace orv;
using namespace std::chrono_literals;

// Invalid UTF-8 is escaped per byte with \x, a valid but unprintable character by its code point:
// the bytes c2 85 are U+0085.
TEST(GoQuote, MatchesGo) {
  struct Case { std::string in, want; } cases[] = {
      {"", R"("")"},
      {"api", R"("api")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"节点", R"("节点")"},
      {"\xff", R"("\xff")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},             // truncated sequence: byte by byte
      {"\xc2\x85", R"("\u0085")"},               // C1 control
      {"\xc2\xa0", R"("\u00a0")"},               // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},           // zero-width space (format)
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},   // private use, plane 15
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji kept
  };
  for (const auto& c : cases) EXPECT_EQ(GoQuote(c.in), c.want) << c.in;
}

// Below a second one smaller unit is chosen; from there on, zero units after the first are kept,
// so 3h + 1s reads "3h0m1s" and 62500ms "1m2.5s".
TEST(FormatDuration, MatchesGo) {
  struct Case { std::chrono::nanoseconds d; const char* want; } cases[] = {
      {0ns, "0s"},           {850ms, "850ms"},         {1204ms, "1.204s"},
      {1s, "1s"},            {62500ms, "1m2.5s"},      {60s, "1m0s"},
      {3h + 1s, "3h0m1s"},   {1500ns, "1.5µs"},        {999ns, "999ns"},
      {-850ms, "-850ms"},    {1ms, "1ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}
