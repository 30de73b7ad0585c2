// The HTTP server the network's routes run on, named here once for all of the network's files.
#pragma once

#include "whatsweb/server.h"

namespace sandbox {

namespace web = ::whatsweb;

}  // namespace sandbox
