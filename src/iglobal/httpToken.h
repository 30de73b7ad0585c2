// The backend token handed over by the front end. Replaced whole by /api/token and read whole by
// every backend call, under one lock, so that a call never sends half of an old and a new token.
// The token is a secret: it never goes into a log, an error text or an event.
#pragma once

#include <string>

#include "base/guarded.h"

namespace iglobal {

extern base::Guarded<std::string> HttpToken;

}  // namespace iglobal
