#include "sandbox/backendServer.h"

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/threadName.h"
#include "base/threadSafety.h"

namespace sandbox {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Errors come back as the first value of the awaited tuple instead of as exceptions, so the result
// needs checking at each co_await.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// A connection that sends nothing, or a read or write that does not move, ends after this long.
constexpr auto kIdleLimit = 60s;
// Large enough for the largest media file the service uploads to the object store.
constexpr std::size_t kBodyLimit = 128 * 1024 * 1024;

// The thread works through a plain pointer to this object, so it must be joined before the object
// goes. It sets done last, which tells startConnection that a join will hardly block.
struct Connection {
    std::shared_ptr<asio::io_context> ctx;
    std::thread thread;
    std::atomic<bool> done{false};
};

}  // namespace

struct BackendServer::State {
    State(FakeBackend& b, FakeObjectStore& s) : backend(b), store(s) {}

    // Neither fake is owned: both must outlive the server.
    FakeBackend& backend;
    FakeObjectStore& store;
    ssl::context tls{ssl::context::tls_server};
    asio::io_context acceptCtx;
    // Built on acceptCtx, so it must stay declared after it.
    tcp::acceptor acceptor{acceptCtx};
    std::thread acceptThread;
    uint16_t port = 0;
    // Set by the constructor, which has no result to return, and reported by Start.
    std::string tlsError;

    base::Mutex mu;
    bool stopped GUARDED_BY(mu) = false;
    std::list<std::unique_ptr<Connection>> connections GUARDED_BY(mu);
};

namespace {

using State = BackendServer::State;

BackendRequest recordOf(const http::request<http::string_body>& req) {
    BackendRequest record;
    record.At = std::chrono::system_clock::now();
    record.Method = std::string(req.method_string());
    std::string_view target = req.target();
    const auto question = target.find('?');
    // Splits at the first question mark, without decoding: "/a/b?x=1?y" gives Path "/a/b" and
    // Query "x=1?y". Without one, the whole target is the path.
    record.Path = std::string(target.substr(0, question));
    if (question != std::string_view::npos)
        record.Query = std::string(target.substr(question + 1));
    for (const auto& field : req)
        record.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    record.Body = req.body();
    return record;
}

// Runs one connection from handshake to shutdown. The plain State reference holds because Stop
// joins the connection threads before the State can go.
asio::awaitable<void> serve(State& st, tcp::socket socket) {
    // Replies are small: send them at once rather than wait for the client's acknowledgement.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), st.tls);
    stream.next_layer().expires_after(kIdleLimit);
    if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kAwait); ec)
        co_return;

    // Lives across requests: bytes read beyond the end of one request are the start of the next.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser takes a single message, hence a new one each round.
        http::request_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        // Set once per round, so the wait for a request and its complete arrival share the 60
        // seconds.
        stream.next_layer().expires_after(kIdleLimit);
        if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAwait); ec)
            break;
        const http::request<http::string_body> req = parser.release();
        const BackendAnswer answer = req.method() == http::verb::post
                                         ? st.backend.Answer(recordOf(req))
                                         : st.store.Answer(recordOf(req));

        if (answer.Delay > 0ms) {
            // Hold the reply back, but give up at once when the client goes away: a client that
            // timed out must not keep this thread for the rest of a long delay.
            stream.next_layer().expires_never();
            asio::steady_timer timer(co_await asio::this_coro::executor, answer.Delay);
            // The first to finish cancels the other; index 1 is the socket. Readiness to read is
            // taken as the client leaving, and nothing is read to check it.
            auto woke =
                co_await (timer.async_wait(kAwait) ||
                          stream.next_layer().socket().async_wait(tcp::socket::wait_read, kAwait));
            if (woke.index() == 1)
                break;
        }

        http::response<http::string_body> res{static_cast<http::status>(answer.Status),
                                              req.version()};
        res.set(http::field::server, "wa-sandbox");
        res.set(http::field::content_type, answer.ContentType);
        // set replaces a field of the same name, so an answer can override the two fields above,
        // and of two entries with one name the later stays.
        for (const auto& [name, value] : answer.Headers)
            res.set(name, value);
        res.keep_alive(req.keep_alive());
        res.body() = answer.Body;
        // Derives Content-Length from the body, so it must follow the body's assignment.
        res.prepare_payload();
        stream.next_layer().expires_after(kIdleLimit);
        if (auto [ec, n] = co_await http::async_write(stream, res, kAwait); ec)
            co_return;
        if (!res.keep_alive())
            break;
    }
    // A shorter limit, so that a client that never answers the TLS close holds the thread for 5
    // seconds, not 60.
    stream.next_layer().expires_after(5s);
    co_await stream.async_shutdown(kAwait);
}

void startConnection(const std::shared_ptr<State>& st, std::shared_ptr<asio::io_context> ctx,
                     tcp::socket socket) {
    // Stop sets stopped and takes the list under this same lock, so a connection is either in the
    // list Stop joins or never started.
    base::MutexLock lock(st->mu);
    if (st->stopped)
        return;
    // Threads of connections that have ended are joined here, so the list stays short.
    for (auto it = st->connections.begin(); it != st->connections.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            it = st->connections.erase(it);
        } else {
            ++it;
        }
    }
    auto conn = std::make_unique<Connection>();
    conn->ctx = std::move(ctx);
    Connection* raw = conn.get();
    // Must come before the thread starts: run returns at once when its context has no work. Later,
    // the coroutine's end lets run return.
    asio::co_spawn(*raw->ctx, serve(*st, std::move(socket)), asio::detached);
    raw->thread = std::thread([raw] {
        // "bk-": the fake backend's threads.
        base::NameThisThread("bk-conn");
        raw->ctx->run();
        raw->done = true;
    });
    st->connections.push_back(std::move(conn));
}

asio::awaitable<void> acceptLoop(std::shared_ptr<State> st) {
    for (;;) {
        // Each connection gets an I/O context of its own, run by its own thread.
        auto ctx = std::make_shared<asio::io_context>();
        // The socket is bound to the connection's context, not the acceptor's, so its operations
        // complete on the connection's thread.
        auto [ec, socket] = co_await st->acceptor.async_accept(*ctx, kAwait);
        if (ec) {
            // A close during the pause below cancels no accept; the next accept then fails with
            // another error, and is_open ends the loop.
            if (ec == asio::error::operation_aborted || !st->acceptor.is_open())
                co_return;
            // Out of descriptors or the like: try again a little later.
            asio::steady_timer pause(st->acceptCtx, 100ms);
            co_await pause.async_wait(kAwait);
            continue;
        }
        startConnection(st, std::move(ctx), std::move(socket));
    }
}

}  // namespace

BackendServer::BackendServer(FakeBackend& backend, FakeObjectStore& store,
                             const Certificates& certificates)
    : state_(std::make_shared<State>(backend, store)) {
    auto& tls = state_->tls;
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    tls.use_certificate_chain(asio::buffer(certificates.ServerCertPem), ec);
    if (!ec)
        tls.use_private_key(asio::buffer(certificates.ServerKeyPem), ssl::context::pem, ec);
    if (ec)
        state_->tlsError = "cannot load the server certificate: " + ec.message();
}

BackendServer::~BackendServer() {
    Stop();
}

// Each step runs only if the ones before it succeeded, so the message carries the first failure,
// and no thread exists after one. Stopped is never reset, so a server serves no connections after
// Stop.
std::expected<void, std::string> BackendServer::Start(uint16_t port) {
    auto& st = *state_;
    if (!st.tlsError.empty())
        return std::unexpected(st.tlsError);
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    st.acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        st.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        st.acceptor.bind(endpoint, ec);
    if (!ec)
        st.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                               ec.message());
    }
    // For port 0 the system picks a free one, so the real number is read back for Port.
    st.port = st.acceptor.local_endpoint().port();
    asio::co_spawn(st.acceptCtx, acceptLoop(state_), asio::detached);
    st.acceptThread = std::thread([&st] {
        base::NameThisThread("bk-accept");
        st.acceptCtx.run();
    });
    return {};
}

uint16_t BackendServer::Port() const {
    return state_->port;
}

// A repeated call returns at once. The list is moved out so that the lock is free during the
// joins: the accept thread may be waiting for it in startConnection, and joining it with the lock
// held would deadlock.
void BackendServer::Stop() {
    auto& st = *state_;
    std::list<std::unique_ptr<Connection>> connections;
    {
        base::MutexLock lock(st.mu);
        if (st.stopped)
            return;
        st.stopped = true;
        connections.swap(st.connections);
    }
    // Closing the acceptor on its own thread ends the accept loop, and with it that thread.
    asio::post(st.acceptCtx, [&st] {
        boost::system::error_code ec;
        st.acceptor.close(ec);
    });
    // Not joinable if Start never ran or failed.
    if (st.acceptThread.joinable())
        st.acceptThread.join();
    // Stops them all before the first join, so they wind down side by side. Coroutines cut off
    // midway are destroyed with their contexts, while the State still exists.
    for (auto& conn : connections)
        conn->ctx->stop();
    for (auto& conn : connections) {
        if (conn->thread.joinable())
            conn->thread.join();
    }
}

}  // namespace sandbox
