// The client of the backend server.
#pragma once

#include <expected>
#include <string>

namespace serverApi {

// Tells the backend that the account cid logged out on the device jid. Gives the reply's data.
std::expected<bool, std::string> WaLoginOut(const std::string& cid, const std::string& jid);

// Asks the backend whether the account cid may stay logged in on the device jid.
std::expected<bool, std::string> RefreshLogin(const std::string& cid, const std::string& jid);

}  // namespace serverApi
