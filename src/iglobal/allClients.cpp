/*
 * Keeps shared pointers to sessions in a map keyed by their raw address, with one mutex around
 * each access to it. Range visits a copy of the map's values with the mutex released; the copied
 * pointers keep a session alive through its visit even when it is removed meanwhile.
 */
#include "iglobal/allClients.h"

namespace iglobal {

ClientRegistry AllClients;

void ClientRegistry::Add(const Session& session) {
    std::lock_guard lock(mu_);
    // Adding a session that is already present replaces its own entry, so Size does not grow.
    sessions_[session.get()] = session;
}

void ClientRegistry::Remove(const corvane::Corvane* session) {
    std::lock_guard lock(mu_);
    sessions_.erase(session);
}

bool ClientRegistry::Contains(const corvane::Corvane* session) const {
    std::lock_guard lock(mu_);
    return sessions_.contains(session);
}

std::size_t ClientRegistry::Size() const {
    std::lock_guard lock(mu_);
    return sessions_.size();
}

std::vector<ClientRegistry::Session> ClientRegistry::Snapshot() const {
    std::lock_guard lock(mu_);
    std::vector<Session> out;
    out.reserve(sessions_.size());
    for (const auto& [key, session] : sessions_)
        out.push_back(session);
    return out;
}

void ClientRegistry::Range(const std::function<bool(const Session&)>& visit) const {
    for (const auto& session : Snapshot()) {
        if (!visit(session))
            return;
    }
}

}  // namespace iglobal
