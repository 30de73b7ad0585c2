// Ports on the loopback address for the servers a test starts.
#pragma once

namespace support {

// A port on 127.0.0.1 that was free a moment ago: nobody listens on it, until someone does. It lies
// below the range the system takes the source ports of outgoing connections from, so a server that
// goes away and comes back on the same port (a restart, a forwarder taken down) finds it free again
// however many connections the machine opens meanwhile.
int FreePort();

// True when the port on 127.0.0.1 can be bound right now.
bool PortFree(int port);

}  // namespace support
