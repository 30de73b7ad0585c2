// How the tests print the client library's values when a check fails: a JID as its text, not
// as the bytes of the struct.
#pragma once

#include <ostream>

#include "wa/types.h"

namespace wa {

inline void PrintTo(const JID& jid, std::ostream* os) {
    *os << jid.String();
}

}  // namespace wa
