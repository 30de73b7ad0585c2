// What a session needs of a WhatsApp client. The library's client implements it; tests of the
// session logic run against a scripted one.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "wa/types.h"

namespace wa {

class Client {
  public:
    virtual ~Client() = default;

    // The JID under which the device store keeps this device; none while the device is not paired.
    virtual std::optional<JID> DeviceJID() const = 0;
    virtual bool IsConnected() const = 0;
    virtual bool IsLoggedIn() const = 0;

    // Unlinks the device from the account and removes it from the device store.
    virtual std::expected<void, std::string> Logout() = 0;
    virtual void Disconnect() = 0;
    virtual void RemoveEventHandlers() = 0;
};

}  // namespace wa
