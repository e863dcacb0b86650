// The fixed sales catalogue: plans and the payment options per chain.
#pragma once

#include <cstdint>
#include <string>

#include "reply.h"

namespace orv::devbackend {

struct Plan {
  const char* id;
  const char* name;
  const char* price;  // decimal text in stablecoin units
  std::int64_t duration_days;
  std::int64_t traffic_period_days;
  std::int64_t traffic_limit_bytes;
};

struct PayOption {
  const char* token;
  const char* chain;
  const char* chain_name;
};

// Invitation rules.
inline constexpr std::int64_t kRedeemWindowDays = 7;      // after sign-up
inline constexpr std::int64_t kFirstPurchaseBonusDays = 7;  // for the invited user
inline constexpr std::int64_t kInviterRewardDays = 30;
inline constexpr std::int64_t kInviterRewardBytes = 100'000'000'000;
inline constexpr int kRewardsPerYear = 10;

const Plan* FindPlan(const std::string& id);
const PayOption* FindPayOption(const std::string& token, const std::string& chain);

Json PlansJson();
Json PayOptionsJson();

// A made-up receiving address in the chain's usual form.
std::string DepositAddress(const std::string& chain);

}  // namespace orv::devbackend
