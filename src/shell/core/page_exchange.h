// A page request of the web view as the router's record, and the router's answer
// in the web view's shape.
#pragma once

#include <string_view>

#include "app/localapi/router_request.h"
#include "shell/core/page_policy.h"
#include "shell/core/web_view.h"

namespace orv::shell {

// The request for the router; `target` is where it goes in the page's origin.
app::WebRequest ToWebRequest(PageRequest request, PageTarget target);

// Status, its reason phrase and the header block. A header whose name or value
// would break the block (a line break, a colon in the name) is left out.
PageResponse ToPageResponse(app::WebResponse response);

// The standard phrase of an HTTP status, or its class's name for one without.
std::string_view ReasonPhrase(int status);

// What a request outside the page's origin gets: nothing of the network.
PageResponse ForeignRequestRefusal();

}  // namespace orv::shell
