// The sandbox's own copy of the current message and history-sync schema (package wasandbox, made
// by sandbox/CMakeLists.txt from the current generation's files). Inside namespace sandbox it is
// called waproto, so that the network's code reads like the client's; the types are distinct from
// the client's, so a program may link the sandbox together with either client generation. The
// two schemas share their field numbers: a message's bytes mean the same to both.
#pragma once

#include "proto/sandbox/history.pb.h"
#include "proto/sandbox/message.pb.h"

namespace sandbox {

namespace waproto = ::wasandbox;

}  // namespace sandbox
