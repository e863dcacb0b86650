// The /v1 endpoints, the latency probe, installer downloads and subscription
// links, registered on one HTTPS base.
#pragma once

#include <string>

#include "services.h"

namespace httplib {
class Server;
}

namespace orv::devbackend {

// `base_index` and `base_url` identify the base in the request log and in the
// links the answers carry.
void RegisterApiRoutes(httplib::Server& server, Services& sv, int base_index, const std::string& base_url);

}  // namespace orv::devbackend
