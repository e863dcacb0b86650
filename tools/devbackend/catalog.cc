/*
 * Answers questions about a fixed price list and a fixed set of payment networks, and makes up
 * deposit addresses. Two constant tables feed both the single-entry lookups and the JSON lists, so
 * a row added to a table shows up in both. The lookups return pointers into those tables, which
 * stay valid for the life of the process and are not to be freed. Nothing here is written after
 * start-up, so the functions need no lock.
 */
#include "catalog.h"

#include "crypto.h"

namespace orv::devbackend {
namespace {

constexpr Plan kPlans[] = {
    {"monthly", "月付", "10.00", 30, 30, 100'000'000'000},
    {"quarterly", "季付", "27.00", 90, 30, 100'000'000'000},
    {"yearly", "年付", "96.00", 365, 30, 100'000'000'000},
};

constexpr PayOption kOptions[] = {
    {"USDT", "tron", "TRON (TRC20)"},       {"USDT", "bsc", "BNB Smart Chain (BEP20)"},
    {"USDT", "polygon", "Polygon"},         {"USDT", "arbitrum", "Arbitrum One"},
    {"USDT", "solana", "Solana"},           {"USDC", "bsc", "BNB Smart Chain (BEP20)"},
    {"USDC", "polygon", "Polygon"},         {"USDC", "arbitrum", "Arbitrum One"},
    {"USDC", "base", "Base"},               {"USDC", "solana", "Solana"},
};

std::string RandomFrom(const char* alphabet, std::size_t alphabet_len, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(alphabet[RandomBelow(static_cast<std::uint32_t>(alphabet_len))]);
  return out;
}

}  // namespace

const Plan* FindPlan(const std::string& id) {
  for (const Plan& p : kPlans) {
    if (id == p.id) return &p;
  }
  return nullptr;
}

// Both values must match in the same row: USDT on tron is found, while USDC on tron gives null.
const PayOption* FindPayOption(const std::string& token, const std::string& chain) {
  for (const PayOption& o : kOptions) {
    if (token == o.token && chain == o.chain) return &o;
  }
  return nullptr;
}

Json PlansJson() {
  Json list = Json::array();
  for (const Plan& p : kPlans) {
    list.push_back({{"id", p.id},
                    {"name", p.name},
                    {"price", p.price},
                    {"durationDays", p.duration_days},
                    {"trafficPeriodDays", p.traffic_period_days},
                    {"trafficLimitBytes", p.traffic_limit_bytes}});
  }
  return Json{{"plans", list}};
}

Json PayOptionsJson() {
  Json list = Json::array();
  for (const PayOption& o : kOptions) {
    list.push_back({{"token", o.token}, {"chain", o.chain}, {"chainName", o.chain_name}});
  }
  return Json{{"options", list}};
}

std::string DepositAddress(const std::string& chain) {
  static const char kBase58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  // sizeof also counts the closing NUL, so one is taken off to keep it out of the draw.
  if (chain == "tron") return "T" + RandomFrom(kBase58, sizeof kBase58 - 1, 33);
  if (chain == "solana") return RandomFrom(kBase58, sizeof kBase58 - 1, 44);
  // Every other chain name, unknown ones included, ends here with 20 bytes as 40 hex digits.
  return "0x" + HexLower(RandomBytes(20));
}

}  // namespace orv::devbackend
