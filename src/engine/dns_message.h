// Just enough of the DNS message format to forward queries: the question of a
// query, whether a message answers it, truncation, and locally made replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace orv::engine::dns
