// A connection's socket seen through time limits, in the form Beast's synchronous reads and writes
// take (SyncReadStream, SyncWriteStream), and a request body that reserves nothing in advance.
// Private to the server; only server.cpp includes it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <boost/system/system_error.hpp>

#include "posix.h"

namespace httpServer::detail {

// Reads and writes end with timed_out when the peer makes no progress for the stall limit, and a
// read also once its deadline has passed: a client that sends half a request, or takes nothing of
// an answer, holds its connection's thread only that long. The socket stays a blocking one; every
// call waits in poll and then moves what is there without blocking.
class TimedStream {
  public:
    using Clock = std::chrono::steady_clock;

    explicit TimedStream(boost::asio::ip::tcp::socket& socket) : fd_(socket.native_handle()) {}

    void Limit(std::chrono::milliseconds stall, std::optional<Clock::time_point> deadline = {}) {
        stall_ = stall;
        deadline_ = deadline;
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        const auto b = first(buffers);
        if (b.size() == 0) {
            ec = {};
            return 0;
        }
        for (;;) {
            const ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
            if (n > 0) {
                ec = {};
                return static_cast<std::size_t>(n);
            }
            if (n == 0) {
                ec = boost::asio::error::eof;
                return 0;
            }
            if (!retry(POLLIN, ec))
                return 0;
        }
    }

    // Writes as much of the buffers as the socket takes in one call, all pieces at once, so that
    // a head made of many small pieces leaves as one packet.
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        iovec pieces[kMaxPieces];
        std::size_t count = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && count < kMaxPieces; ++it) {
            const boost::asio::const_buffer b = *it;
            if (b.size() > 0)
                pieces[count++] = {const_cast<void*>(b.data()), b.size()};
        }
        if (count == 0) {
            ec = {};
            return 0;
        }
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = count;
        for (;;) {
            const ssize_t n = ::sendmsg(fd_, &message, MSG_DONTWAIT | posix::kSendNoSignal);
            if (n >= 0) {
                ec = {};
                return static_cast<std::size_t>(n);
            }
            if (!retry(POLLOUT, ec))
                return 0;
        }
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }

  private:
    static constexpr std::size_t kMaxPieces = 64;

    // Reads go into the first piece that has room: a read returns what one call gets.
    template <class MutableBuffers>
    static boost::asio::mutable_buffer first(const MutableBuffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const boost::asio::mutable_buffer b = *it;
            if (b.size() > 0)
                return b;
        }
        return {};
    }

    // After a call that moved nothing: waits for the socket within the limits. False with ec set
    // when the call is to end.
    bool retry(short events, boost::system::error_code& ec) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            ec.assign(errno, boost::system::system_category());
            return false;
        }
        auto wait = stall_;
        if (deadline_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
            wait = std::max(std::chrono::milliseconds(0), std::min(wait, left));
        }
        pollfd p{fd_, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
        if (r > 0 || (r < 0 && errno == EINTR))
            return true;
        ec = r == 0 ? boost::system::error_code(boost::asio::error::timed_out)
                    : boost::system::error_code(errno, boost::system::system_category());
        return false;
    }

    int fd_;
    std::chrono::milliseconds stall_{30000};
    std::optional<Clock::time_point> deadline_;
};

// A request body as text, which unlike Beast's string body reserves nothing for a declared length:
// the length is only the client's claim, and many connections each claiming the limit would take
// the memory before a byte of it arrived.
struct TextBody {
    using value_type = std::string;

    static std::uint64_t size(const value_type& body) { return body.size(); }

    class reader {
      public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }

        template <class ConstBuffers>
        std::size_t put(const ConstBuffers& buffers, boost::system::error_code& ec) {
            std::size_t n = 0;
            for (const auto b : boost::beast::buffers_range_ref(buffers)) {
                body_.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            ec = {};
            return n;
        }

        void finish(boost::system::error_code& ec) { ec = {}; }

      private:
        value_type& body_;
    };
};

}  // namespace httpServer::detail
