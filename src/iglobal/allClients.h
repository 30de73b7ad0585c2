// The registry of live sessions. A session is registered at the end of its client start and
// removed by its exit; action endpoints, the live-session check and the unread count visit it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace corvane {
class Corvane;
}

namespace iglobal {

// Safe for concurrent adding, removing and visiting. A visit walks a snapshot taken when it
// starts, so the visitor may add or remove sessions (even the one it is visiting) without
// deadlock; a session that stays registered for the whole visit is seen exactly once.
class ClientRegistry {
  public:
    using Session = std::shared_ptr<corvane::Corvane>;

    void Add(const Session& session);
    void Remove(const corvane::Corvane* session);
    bool Contains(const corvane::Corvane* session) const;
    std::size_t Size() const;

    // The registered sessions in no particular order.
    std::vector<Session> Snapshot() const;

    // Calls visit for every session of a snapshot, until visit returns false.
    void Range(const std::function<bool(const Session&)>& visit) const;

  private:
    mutable std::mutex mu_;
    std::unordered_map<const corvane::Corvane*, Session> sessions_;
};

extern ClientRegistry AllClients;

}  // namespace iglobal
