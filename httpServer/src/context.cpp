/*
 * Splits a request target into a decoded path and a raw query, and carries the response a handler
 * builds, either buffered or streamed. Respond stores a status and body that the connection loop
 * in server.cpp writes out after the handler chain, whereas the first WriteChunk or WriteChunks
 * sends the head at once through the ResponseStream. From then on the buffered side is closed:
 * Respond and ResetResponse do nothing. A failed stream write is remembered, so later writes are
 * refused and ClientGone reports true.
 */
#include "httpServer/context.h"

#include <algorithm>
#include <iterator>

#include <cctype>

#include <boost/beast/core/string.hpp>

#include "base/url.h"

namespace httpServer {

std::optional<std::string_view> TargetAuthority(std::string_view target) {
    const auto parts = base::SplitUrl(target);
    // Other schemes count as no authority, so OriginForm hands such a target back unchanged.
    if (!parts || (!boost::beast::iequals(parts->Scheme, "http") &&
                   !boost::beast::iequals(parts->Scheme, "https")))
        return std::nullopt;
    return parts->Authority;
}

std::string_view OriginForm(std::string_view target) {
    const auto authority = TargetAuthority(target);
    if (!authority)
        return target;
    const std::string_view rest =
        target.substr(authority->data() + authority->size() - target.data());
    return rest.empty() ? std::string_view("/") : rest;
}

Context::Context(Request request, ResponseStream* stream)
    : request_(std::move(request)), stream_(stream) {
    // Reads the member, since the parameter has been moved from.
    std::string_view target = OriginForm(request_.Target);
    // The split comes before decoding, so an escaped question mark (%3F) stays part of the path.
    // The query is kept encoded for QueryValue to split.
    auto q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    if (q != std::string_view::npos)
        query_ = std::string(target.substr(q + 1));
    // A path with a malformed escape matches no route: it stays as received.
    path_ = PercentDecode(rawPath, false).value_or(std::string(rawPath));
}

// Returns the first usable match. Pairs are cut at '&' and '=' before decoding, so "a=1%262" gives
// "1&2" for a; a bare "a" gives an empty value, not none.
std::optional<std::string> Context::QueryValue(std::string_view name) const {
    std::string_view rest = query_;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (pair.empty())
            continue;
        auto eq = pair.find('=');
        auto key = PercentDecode(pair.substr(0, eq), true);
        if (!key || *key != name)
            continue;
        // A pair whose value does not decode is skipped, as if it were not there.
        auto value = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
        if (value)
            return value;
    }
    return std::nullopt;
}

std::optional<std::string> Context::GetHeader(std::string_view name) const {
    for (const auto& h : request_.Headers) {
        if (boost::beast::iequals(h.Name, name))
            return h.Value;
    }
    return std::nullopt;
}

void Context::SetHeader(std::string name, std::string value) {
    for (auto& h : headers_) {
        if (boost::beast::iequals(h.Name, name)) {
            // Replaces the value in place, keeping the first spelling of the name.
            h.Value = std::move(value);
            return;
        }
    }
    headers_.push_back({std::move(name), std::move(value)});
}

std::optional<std::string> Context::ResponseHeader(std::string_view name) const {
    for (const auto& h : headers_) {
        if (boost::beast::iequals(h.Name, name))
            return h.Value;
    }
    return std::nullopt;
}

void Context::Respond(int status, std::string_view contentType, std::string body) {
    if (streaming_)
        return;
    status_ = status;
    // An empty type leaves any Content-Type set earlier.
    if (!contentType.empty())
        SetHeader("Content-Type", std::string(contentType));
    body_ = std::move(body);
    committed_ = true;
}

void Context::ResetResponse() {
    if (streaming_)
        return;
    status_ = 200;
    headers_.clear();
    body_.clear();
    committed_ = false;
}

bool Context::beginStream() {
    if (streamFailed_ || streamEnded_ || stream_ == nullptr)
        return false;
    if (!streaming_) {
        // Set before the head is written, so that even a failed head rules out a buffered answer
        // on the same connection. A body buffered earlier is dropped, but its status and headers
        // go out in the head.
        streaming_ = true;
        committed_ = false;
        body_.clear();
        if (!stream_->WriteHead(status_, headers_)) {
            streamFailed_ = true;
            return false;
        }
    }
    return true;
}

bool Context::WriteChunk(std::string_view data) {
    if (!beginStream())
        return false;
    // Empty data still sends the head, which lets a handler open the stream before it has anything
    // to say.
    if (data.empty())
        return true;
    if (!stream_->WriteChunk(data))
        streamFailed_ = true;
    return !streamFailed_;
}

bool Context::WriteChunks(const std::vector<std::string>& chunks) {
    if (!beginStream())
        return false;
    // An empty chunk would end the body.
    const auto empty = [](const std::string& chunk) { return chunk.empty(); };
    bool ok = true;
    // Copies the chunks only when one is empty: {"a", "", "b"} is sent as {"a", "b"}, and a list
    // of nothing but empty chunks sends the head alone.
    if (std::none_of(chunks.begin(), chunks.end(), empty)) {
        ok = chunks.empty() || stream_->WriteChunks(chunks);
    } else {
        std::vector<std::string> written;
        std::remove_copy_if(chunks.begin(), chunks.end(), std::back_inserter(written), empty);
        ok = written.empty() || stream_->WriteChunks(written);
    }
    if (!ok)
        streamFailed_ = true;
    return !streamFailed_;
}

void Context::EndStream() {
    if (!streaming_ || streamEnded_)
        return;
    // Makes a second call harmless and later writes fail in beginStream.
    streamEnded_ = true;
    if (!streamFailed_ && !stream_->Finish())
        streamFailed_ = true;
}

bool Context::ClientGone() {
    if (streamFailed_)
        return true;
    return stream_ != nullptr && stream_->PeerClosed();
}

bool Context::ServerStopping() {
    return stream_ != nullptr && stream_->ServerStopping();
}

bool Context::WatchClientGone(std::function<void()> onClosed) {
    return stream_ != nullptr && !takenOver_ && stream_->WatchPeerClosed(std::move(onClosed));
}

std::optional<TakenSocket> Context::TakeOverSocket() {
    if (takenOver_ || Written() || stream_ == nullptr)
        return std::nullopt;
    auto taken = stream_->TakeOver();
    if (taken) {
        // Set only on success; it bars a second takeover and any later close watch.
        takenOver_ = true;
        close_ = true;
    }
    return taken;
}

}  // namespace httpServer
