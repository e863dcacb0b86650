/*
 * Pins down the JSON text of the request, status and response records, in both directions. Encode
 * is compared character by character, so member order and the leaving out of empty members are
 * part of the contract. The parsers are tested for what they tolerate, such as unknown members and
 * nulls, and for what they refuse, such as wrong types and numbers out of range. The tests share
 * no state and can run in any order.
 */
#include "ipc/records.h"

#include <gtest/gtest.h>

using namespace orv::ipc;

// "op", "running" and "version" are written even when empty or false; other members disappear when
// they are empty or 0. A delay of -1 is therefore written, while 0 is not, and the reader gets 0
// back from the default.
TEST(Records, WriteMembersInOrderAndLeaveOutEmptyOnes) {
  EXPECT_EQ(Encode(Request{"status"}), R"({"op":"status"})");
  EXPECT_EQ(Encode(Request{}), R"({"op":""})");
  EXPECT_EQ(Encode(Request{"measure", "", "{\"protocol\":\"vless\"}", "https://x/", 5000}),
            R"({"op":"measure","outbound":"{\"protocol\":\"vless\"}","url":"https://x/","timeoutMs":5000})");
  EXPECT_EQ(Encode(Request{"start", "{}", "", "", 0}), R"({"op":"start","config":"{}"})");

  EXPECT_EQ(Encode(Status{false, 0, "", "", "0.1.4"}), R"({"running":false,"version":"0.1.4"})");
  EXPECT_EQ(Encode(Status{true, 1700000000123, R"({"downlink":1,"uplink":2})", "bad", "0.1.4"}),
            R"({"running":true,"since":1700000000123,"stats":"{\"downlink\":1,\"uplink\":2}","error":"bad","version":"0.1.4"})");

  EXPECT_EQ(Encode(Response{}), "{}");
  EXPECT_EQ(Encode(Response{"", std::nullopt, -1}), R"({"delay":-1})");
  EXPECT_EQ(Encode(Response{"未知操作 \"\"", Status{false, 0, "", "", "v"}, 0}),
            R"({"error":"未知操作 \"\"","status":{"running":false,"version":"v"}})");
}

TEST(Records, RequestRoundTripKeepsText) {
  // The config is JSON inside a JSON string, with a raw line feed, backslashes and non-ASCII text,
  // so escaping must be undone exactly once. The number is the smallest 32-bit value, spelled as a
  // subtraction because 2147483648 does not fit an int.
  Request in{"start", "{\"a\":\"\\n\\u0001 节\"}\n", "o", "u", -2147483647 - 1};
  auto out = ParseRequest(Encode(in));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->op, in.op);
  EXPECT_EQ(out->config, in.config);
  EXPECT_EQ(out->outbound, in.outbound);
  EXPECT_EQ(out->url, in.url);
  EXPECT_EQ(out->timeoutMs, in.timeoutMs);
}

// Surrounding white space and unknown members are ignored, null leaves the default, and of a
// repeated name the last value wins. Both ends of the 32-bit range are still accepted.
TEST(Records, ParseRequestAcceptsAndIgnores) {
  struct Case { const char* line; const char* op; std::int32_t timeoutMs; } cases[] = {
      {"{\"op\":\"status\"}\n", "status", 0},
      {" {\"op\":\"status\",\"extra\":[1,{\"x\":2}]} \r\n", "status", 0},
      {R"({"op":null,"config":null,"timeoutMs":null})", "", 0},
      {R"({"timeoutMs":2147483647})", "", 2147483647},
      {R"({"timeoutMs":-2147483648})", "", -2147483647 - 1},
      {R"({"timeoutMs":-0})", "", 0},
      {R"({"op":"a","op":"b"})", "b", 0},
  };
  for (const auto& c : cases) {
    auto r = ParseRequest(c.line);
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().message();
    EXPECT_EQ(r->op, c.op) << c.line;
    EXPECT_EQ(r->timeoutMs, c.timeoutMs) << c.line;
  }
}

// Numbers must be written as plain integers: 5.0 and 1e3 are refused although their values are
// whole. 2147483648 and -2147483649 lie one step outside the range and must fail rather than wrap.
TEST(Records, ParseRequestRefusesMalformedLines) {
  const char* cases[] = {
      "", "\n", "null", "[]", "\"op\"", "{", "{\"op\":\"status\"} x",
      R"({"op":1})", R"({"op":true})", R"({"config":{}})", R"({"outbound":[]})", R"({"url":7})",
      R"({"timeoutMs":"5"})", R"({"timeoutMs":5.0})", R"({"timeoutMs":1e3})",
      R"({"timeoutMs":2147483648})", R"({"timeoutMs":-2147483649})", R"({"timeoutMs":true})",
  };
  for (const char* c : cases) EXPECT_FALSE(ParseRequest(c).ok()) << c;
}

TEST(Records, ParseResponse) {
  auto r = ParseResponse(R"({"error":"e","status":{"running":true,"since":5,"stats":"s","error":"x","version":"0.1.4","new":1},"delay":-1})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->error, "e");
  EXPECT_EQ(r->delay, -1);
  ASSERT_TRUE(r->status.has_value());
  EXPECT_TRUE(r->status->running);
  EXPECT_EQ(r->status->since, 5);
  EXPECT_EQ(r->status->stats, "s");
  EXPECT_EQ(r->status->error, "x");
  EXPECT_EQ(r->status->version, "0.1.4");

  // A null status counts as absent, not as a status with default values.
  auto empty = ParseResponse("{\"status\":null}\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->status.has_value());
  EXPECT_EQ(empty->delay, 0);

  // The delay here is one more than the largest signed 64-bit number.
  for (const char* bad : {R"({"status":1})", R"({"status":{"running":"yes"}})",
                          R"({"delay":9223372036854775808})", R"({"error":{}})", "x"}) {
    EXPECT_FALSE(ParseResponse(bad).ok()) << bad;
  }
}
