// The connection view the page polls (GET /api/view): one record built by the
// controller, written with its members in a fixed order and empty ones left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/account/account_me.h"
#include "app/store/api_json.h"

namespace orv::app {

struct NodeView {
  std::string id;
  std::string name;
  std::string region;
  std::optional<std::int64_t> latency;  // none: never measured; -1: the last measurement failed
};

struct View {
  std::string state;
  std::string message;           // left out when empty
  std::string heal;              // what a heal of a dead node does; left out when empty
  std::int64_t since = 0;        // ms since the Unix epoch; left out when 0
  std::optional<NodeView> node;  // left out when none
  bool node_auto = false;
  std::string mode;
  std::int64_t up_rate = 0;    // bytes per second
  std::int64_t down_rate = 0;  // bytes per second
  std::int64_t total = 0;      // bytes
  std::vector<NodeView> nodes;  // null when empty
  bool measuring = false;
  std::optional<app::Me> me;  // left out when none
  std::string me_error;       // left out when empty
  std::string service;
  std::string version;
};

Json EncodeNodeView(const NodeView& n);
// {"state","message"?,"heal"?,"since"?,"node"?,"nodeAuto","mode","upRate","downRate",
//  "total","nodes","measuring","me"?,"meError"?,"service","version"}
Json EncodeView(const View& v);

}  // namespace orv::app
