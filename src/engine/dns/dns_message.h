// Just enough of the DNS message format to forward queries: the question of a
// query, whether a message answers it, truncation, and locally made replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/netstack/netaddr.h"

namespace orv::engine::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeServFail = 2;

struct Question {
  std::uint16_t id = 0;
  std::string name;  // lower case, no trailing dot; "" for the root
  std::uint16_t type = 0;
  std::size_t end = 0;  // offset just past the first question
};

// The first question of a query; nullopt for anything that is not a
// well-formed query with at least one question.
std::optional<Question> ParseQuery(std::string_view message);

// Whether `message` is a response carrying `id`.
bool IsResponseTo(std::string_view message, std::uint16_t id);
// Whether the truncation bit of a response is set.
bool Truncated(std::string_view message);

// A response made here: the query's header and first question, no records,
// the given response code.
std::string Reply(std::string_view query, const Question& q, std::uint8_t rcode);

// A recursive query for `name`'s records of `type`; empty when the name is
// not one a query can carry (a label over 63 bytes, 253 in all).
std::string Query(std::uint16_t id, std::string_view name, std::uint16_t type);

// The A or AAAA records answering `type` in a response, with the least TTL
// among them (seconds); nullopt for a malformed message or a failure code.
// An answer without such records (the name has none) is an empty list.
struct Addresses {
  std::vector<IpAddress> addresses;
  std::uint32_t ttl = 0;
};
std::optional<Addresses> ParseAddresses(std::string_view response, std::uint16_t type);

}  // namespace orv::engine::dns
