/*
 * Plugs a stack lookup into httpServer's recovery layer.
 */
#include "whatsweb/middleware.h"

#include "iutils/raise.h"

namespace whatsweb {

Middleware Recovery() {
    return httpServer::Recovery([](const std::exception* e) {
        // A null e casts to null as well, so it takes the fallback.
        if (const auto* raised = dynamic_cast<const iutils::RaisedError*>(e))
            return raised->Stack();
        return iutils::CurrentStack();
    });
}

}  // namespace whatsweb
