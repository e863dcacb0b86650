// The loopback-only admin endpoint (plain HTTP) through which tests steer the
// stand-in backend. README.md lists every call.
#pragma once

#include <vector>

#include "https_listener.h"
#include "services.h"

namespace httplib {
class Server;
}

namespace orv::devbackend {

void RegisterAdminRoutes(httplib::Server& server, Services& sv, std::vector<HttpsListener*> bases);

}  // namespace orv::devbackend
