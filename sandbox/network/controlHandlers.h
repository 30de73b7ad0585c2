// The handlers of the network's control routes, by domain; controlRoutes.cpp lists them in its
// table. Each answers the JSON of a 200 or throws ApiError.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/network/controlCall.h"
#include "sandbox/network/controlRoutes.h"

namespace sandbox::control {

// accountRoutes.cpp: accounts, address books, pictures, pairing, linked devices.
nlohmann::json accounts(ControlApi& api, const ControlCall& call);
nlohmann::json accountsList(ControlApi& api, const ControlCall& call);
nlohmann::json contacts(ControlApi& api, const ControlCall& call);
nlohmann::json pictures(ControlApi& api, const ControlCall& call);
nlohmann::json pairings(ControlApi& api, const ControlCall& call);
nlohmann::json scan(ControlApi& api, const ControlCall& call);
nlohmann::json devicesList(ControlApi& api, const ControlCall& call);

// messageRoutes.cpp: messages, receipts, history and the bootstrap.
nlohmann::json messages(ControlApi& api, const ControlCall& call);
nlohmann::json receipts(ControlApi& api, const ControlCall& call);
nlohmann::json history(ControlApi& api, const ControlCall& call);
nlohmann::json bootstrap(ControlApi& api, const ControlCall& call);
nlohmann::json bootstrapRelease(ControlApi& api, const ControlCall& call);

// groupRoutes.cpp: groups and their members, subjects and admins.
nlohmann::json groups(ControlApi& api, const ControlCall& call);
nlohmann::json groupsList(ControlApi& api, const ControlCall& call);
nlohmann::json groupParticipants(ControlApi& api, const ControlCall& call);
nlohmann::json groupSubject(ControlApi& api, const ControlCall& call);
nlohmann::json groupAdmins(ControlApi& api, const ControlCall& call);

// eventRoutes.cpp: queued events, armed faults, the activity log.
nlohmann::json events(ControlApi& api, const ControlCall& call);
nlohmann::json faults(ControlApi& api, const ControlCall& call);
nlohmann::json activityLog(ControlApi& api, const ControlCall& call);
// The kinds events takes, in order.
std::vector<std::string_view> eventKindNames();

}  // namespace sandbox::control
