// The few pieces of HTTP/2 (RFC 9113) and HPACK (RFC 7541) that one client
// stream needs: frame headers, a request's header block (literals only, so
// the server's decoder needs no state of ours), and the response's :status,
// the one field we read from the server's header block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::engine::h2 {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::size_t kFrameHeaderSize = 9;
inline constexpr std::uint32_t kDefaultMaxFrame = 16384;
inline constexpr std::int64_t kDefaultWindow = 65535;

enum FrameType : std::uint8_t {
  kData = 0, kHeaders = 1, kPriority = 2, kRstStream = 3, kSettings = 4,
  kPushPromise = 5, kPing = 6, kGoAway = 7, kWindowUpdate = 8, kContinuation = 9,
};
enum Flags : std::uint8_t { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriorityFlag = 0x20 };
enum Setting : std::uint16_t {
  kHeaderTableSize = 1, kEnablePush = 2, kInitialWindowSize = 4, kMaxFrameSize = 5,
};

struct FrameHeader {
  std::uint32_t length = 0;
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
};

FrameHeader ParseFrameHeader(const char* p);  // kFrameHeaderSize bytes
void AppendFrameHeader(std::string& out, std::uint32_t length, std::uint8_t type, std::uint8_t flags,
                       std::uint32_t stream);
void AppendSettings(std::string& out, const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings);
void AppendWindowUpdate(std::string& out, std::uint32_t stream, std::uint32_t increment);

// A frame's payload without its padding (and a HEADERS frame's priority
// fields); nullopt when the padding does not fit.
std::optional<std::string_view> Unpadded(const FrameHeader& h, std::string_view payload);

struct Request {
  std::string method;
  std::string scheme;
  std::string authority;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
};
std::string RequestHeaderBlock(const Request& r);

// The :status of a response header block; nullopt when the block does not
// start with one we can read.
std::optional<int> ResponseStatus(std::string_view block);

}  // namespace orv::engine::h2
