#pragma once

#include <string>

namespace itypes {

// One event queued for a session's stream: its name and its data, already rendered as text.
struct SSEMessage {
    std::string MessageType;
    std::string Data;
};

}  // namespace itypes
