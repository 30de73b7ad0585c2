/*
 * Pairs requests with answers through promises kept in a locked map and futures held by the
 * callers. Whoever moves a promise out of the map, under the lock, alone settles it, so an answer,
 * a failure and a lost connection that race cannot set the same promise twice.
 */
#include "requestTable.h"

#include <optional>
#include <utility>

namespace wa::internal {

RequestTable::Ticket RequestTable::Open() {
    const uint64_t id = ++lastId_;
    std::promise<RequestAnswer> answer;
    auto future = answer.get_future();
    waiting_.With([&](auto& waiting) { waiting.emplace(id, std::move(answer)); });
    return {id, std::move(future)};
}

RequestAnswer RequestTable::Await(Ticket ticket, std::chrono::milliseconds timeout) {
    if (ticket.Answer.wait_for(timeout) != std::future_status::ready) {
        // Once the entry is gone, a late answer finds nothing to settle and Complete returns false
        // for it.
        waiting_.With([&](auto& waiting) { waiting.erase(ticket.Id); });
        return std::unexpected("request timed out");
    }
    return ticket.Answer.get();
}

std::optional<std::promise<RequestAnswer>> RequestTable::take(uint64_t id) {
    return waiting_.With([&](auto& waiting) -> std::optional<std::promise<RequestAnswer>> {
        auto it = waiting.find(id);
        if (it == waiting.end())
            return std::nullopt;
        auto found = std::move(it->second);
        waiting.erase(it);
        return found;
    });
}

bool RequestTable::Complete(uint64_t id, wire::Response response) {
    auto answer = take(id);
    if (!answer)
        return false;
    answer->set_value(std::move(response));
    return true;
}

bool RequestTable::Fail(uint64_t id, const std::string& error) {
    auto answer = take(id);
    if (!answer)
        return false;
    answer->set_value(std::unexpected(error));
    return true;
}

void RequestTable::FailAll(const std::string& error) {
    // Emptying the map under the lock and settling outside it keeps the lock short. A request
    // opened after the exchange is not failed.
    auto all = waiting_.With([](auto& waiting) { return std::exchange(waiting, {}); });
    for (auto& [id, answer] : all)
        answer.set_value(std::unexpected(error));
}

std::size_t RequestTable::Waiting() const {
    return waiting_.With([](const auto& waiting) { return waiting.size(); });
}

}  // namespace wa::internal
