// The transports' byte-level pieces that interop tests reach only on the
// server's good days: the answer's :status in every form HPACK allows, and
// the WebSocket accept value.
#include <gtest/gtest.h>

#include "engine/transport/h2_frames.h"
#include "engine/transport/ws_stream.h"

namespace orv::engine {
namespace {

using namespace std::string_literals;

TEST(H2Frames, ReadsTheStatusInEveryRepresentation) {
  struct Case {
    std::string block;
    std::optional<int> status;
  } cases[] = {
      {"\x88"s, 200},                               // static table
      {"\x8d"s, 404},
      {"\x20\x88"s, 200},                           // after a table size update
      {"\x48\x03" "503"s, 503},                     // literal, indexed name, with indexing
      {"\x08\x83\x68\x2f\x7f"s, 418},               // literal without indexing, Huffman-coded
      {"\x18\x03" "101"s, 101},                     // never indexed
      {"\x00\x07:status\x03" "302"s, 302},          // literal name
      {"\x82"s, std::nullopt},                      // not a status first
      {"\x08\x03" "2x0"s, std::nullopt},
      {"\x08\x82\xff\xff"s, std::nullopt},          // Huffman: padding only
      {"\x08\x05" "20"s, std::nullopt},             // string runs past the block
      {""s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(h2::ResponseStatus(c.block), c.status) << testing::PrintToString(c.block);
}

TEST(H2Frames, FrameHeadersAndPaddingRoundTrip) {
  std::string out;
  h2::AppendFrameHeader(out, 0x012345, h2::kHeaders, h2::kPadded | h2::kPriorityFlag, 0x80000001);
  ASSERT_EQ(out.size(), h2::kFrameHeaderSize);
  h2::FrameHeader h = h2::ParseFrameHeader(out.data());
  EXPECT_EQ(h.length, 0x012345u);
  EXPECT_EQ(h.stream, 1u);  // the reserved bit is not part of the id
  // Pad length 2, five priority bytes, "ab", two bytes of padding.
  EXPECT_EQ(h2::Unpadded(h, "\x02" "PPPPP" "ab" "zz"s), "ab");
  EXPECT_EQ(h2::Unpadded(h, "\x09" "PPPPP" "ab"s), std::nullopt);
}

TEST(WebSocket, AcceptValueOfTheRfcExample) {
  EXPECT_EQ(WsAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace orv::engine
