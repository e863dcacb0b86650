#include "app/controller/controller_view.h"

#include "app/controller/controller.h"
#include "build_settings.h"

namespace orv::app {

Json EncodeNodeView(const NodeView& n) {
  Json j = Json::object();
  j["id"] = n.id;
  j["name"] = n.name;
  j["region"] = n.region;
  if (n.latency) j["latency"] = *n.latency;
  return j;
}

Json EncodeView(const View& v) {
  Json j = Json::object();
  j["state"] = v.state;
  if (!v.message.empty()) j["message"] = v.message;
  if (!v.heal.empty()) j["heal"] = v.heal;
  if (v.since != 0) j["since"] = v.since;
  if (v.node) j["node"] = EncodeNodeView(*v.node);
  j["nodeAuto"] = v.node_auto;
  j["mode"] = v.mode;
  j["upRate"] = v.up_rate;
  j["downRate"] = v.down_rate;
  j["total"] = v.total;
  if (v.nodes.empty()) {
    j["nodes"] = nullptr;
  } else {
    Json list = Json::array();
    for (const NodeView& n : v.nodes) list.push_back(EncodeNodeView(n));
    j["nodes"] = std::move(list);
  }
  j["measuring"] = v.measuring;
  if (v.me) j["me"] = EncodeMe(*v.me);
  if (!v.me_error.empty()) j["meError"] = v.me_error;
  j["service"] = v.service;
  j["version"] = v.version;
  return j;
}

NodeView Controller::nodeViewLocked(const Node& node) const {
  NodeView nv{node.id, node.name, node.region, std::nullopt};
  if (auto it = latency_.find(node.id); it != latency_.end()) nv.latency = it->second;
  return nv;
}

app::View Controller::View() {
  std::lock_guard lk(mu_);
  const Settings prefs = store_->Settings();
  app::View v;
  v.state = state_;
  v.message = message_;
  v.heal = healTextLocked();
  v.since = since_;
  v.node_auto = prefs.node_id == kNodeAuto;
  v.mode = prefs.mode;
  v.up_rate = upRate_;
  v.down_rate = downRate_;
  v.total = total_;
  v.nodes.reserve(nodes_.size());
  for (const Node& n : nodes_) v.nodes.push_back(nodeViewLocked(n));
  v.measuring = measuring_;
  v.me = me_;
  v.me_error = meError_;
  v.service = service_;
  v.version = settings::kVersionName;

  if (state_ == kStateConnected && current_) {
    v.node = nodeViewLocked(*current_);
  } else if (prefs.node_id != kNodeAuto) {
    for (const Node& n : nodes_) {
      if (n.id == prefs.node_id) {
        v.node = nodeViewLocked(n);
        break;
      }
    }
  }
  return v;
}

std::vector<Node> Controller::Nodes() {
  std::lock_guard lk(mu_);
  return nodes_;
}

}  // namespace orv::app
