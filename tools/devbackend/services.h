// Everything the HTTP routes of the stand-in backend share. One instance lives
// for the whole process; each member guards itself.
#pragma once

#include <string>
#include <vector>

#include "backend.h"
#include "clock.h"
#include "faults.h"
#include "nodes.h"
#include "publications.h"

namespace orv::devbackend {

struct Services {
  Clock& clock;
  Backend& backend;
  NodeList& nodes;
  const ConfigTemplate& config_template;
  Publications& publications;
  FaultTable& faults;
  RequestLog& requests;
  Sleeper& sleeper;
  std::string service_id;    // what GET /v1/ping answers
  int min_version_code = 0;  // older X-App-Version values get upgrade_required
  // What an admin reset goes back to.
  std::vector<Node> initial_nodes;
  bool initial_remote_values = true;
};

}  // namespace orv::devbackend
