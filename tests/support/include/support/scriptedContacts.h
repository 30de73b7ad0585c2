// An address book for scripted clients: lookups answer from the book by short JID, else the
// default answer, and every JID asked for is kept. An error value as the default answer makes
// every lookup fail with it.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wa/store.h"

namespace support {

class ScriptedContacts : public wa::ContactStore {
  public:
    std::expected<wa::ContactInfo, std::string> answer = wa::ContactInfo{};
    std::map<std::string, wa::ContactInfo> book;
    std::vector<wa::JID> asked;

    std::expected<wa::ContactInfo, std::string> GetContact(const wa::JID& jid) override {
        asked.push_back(jid);
        if (!answer)
            return answer;
        auto it = book.find(jid.ShortString());
        return it == book.end() ? answer : it->second;
    }
    std::expected<void, std::string> PutContact(const wa::JID&, const wa::ContactInfo&) override {
        return {};
    }
    std::expected<void, std::string> PutContacts(
        const std::vector<std::pair<wa::JID, wa::ContactInfo>>&) override {
        return {};
    }
    std::expected<void, std::string> PutPushName(const wa::JID&, std::string_view) override {
        return {};
    }
};

}  // namespace support
