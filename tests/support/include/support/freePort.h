// Ports on the loopback address for the servers a test starts.
#pragma once

namespace support {

// A port on 127.0.0.1 that was free a moment ago: nobody listens on it, until someone does.
int FreePort();

// True when the port on 127.0.0.1 can be bound right now.
bool PortFree(int port);

}  // namespace support
