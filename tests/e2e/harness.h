// Runs the real service as a child process with its own temporary home and port, and talks to it
// over plain sockets, as the front end does.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();

// The two builds of the service: against the current and the earlier client generation.
std::string CurrentProgram();
std::string LegacyProgram();

// A network address on which nothing listens: clients pointed at it fail to connect.
inline constexpr const char* ClosedNetwork = "ws://127.0.0.1:9/ws";

class SandboxProcess;
// The network that services of this test program use unless told otherwise: one sandbox process,
// started on first use and kept until the program ends.
SandboxProcess& SharedSandbox();
// The WebSocket address of a sandbox.
std::string NetworkUrl(const SandboxProcess& sandbox);

// A temporary folder, removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

std::string ReadFile(const std::string& path);

// The service process. Standard output and standard error go to files in its home.
class Service {
  public:
    struct Options {
        std::vector<std::string> env = {};  // extra NAME=VALUE entries
        std::optional<int> port = {};       // default: a free port
        bool waitForPort = true;
        std::string home = {};  // default: a new temporary folder
        // Without a KESTRUNE_WA_SERVER entry in env the service is pointed at SharedSandbox(), so
        // that the many services the tests run at once do not all try to run their own network
        // on its fixed port; true leaves the variable out, and the service runs its own.
        bool builtInNetwork = false;
        std::string program = {};  // default: the service built against the current schema
    };

    explicit Service(Options options);
    Service() : Service(Options{}) {}
    ~Service();

    int port() const { return port_; }
    const std::string& home() const { return home_; }
    int pid() const { return pid_; }
    std::string out() const { return ReadFile(home_ + "/stdout.txt"); }
    std::string err() const { return ReadFile(home_ + "/stderr.txt"); }

    // Waits for the process to end by itself; its exit status, or none when it still runs.
    std::optional<int> WaitExit(std::chrono::milliseconds limit);

  private:
    std::optional<TempDir> ownHome_;
    std::string home_;
    int port_ = 0;
    int pid_ = -1;
    std::optional<int> status_;
};

// Runs the sqlite3 shell on the database file with one command; what it printed, errors included.
std::string SqliteShell(const std::string& file, const std::string& command);

// The service's current log file (the "whatsinfo" link).
std::string LogText(const Service& s);
// Waits until read() holds text; false when it still does not after limit.
bool EventuallyHolds(const std::function<std::string()>& read, const std::string& text,
                     std::chrono::milliseconds limit);
bool LogGets(const Service& s, const std::string& text,
             std::chrono::milliseconds limit = std::chrono::seconds(5));

struct Response {
    int status = 0;
    std::string head;                            // status line and headers as received
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;                            // chunked bodies decoded
};

// Sends the raw request text and reads the response until the server closes the connection.
Response RawRequest(int port, const std::string& request,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));

Response Post(int port, const std::string& path, const std::string& body,
              const std::string& host = "127.0.0.1");

// An open event stream: GET /api/connect, read incrementally.
class EventStream {
  public:
    EventStream(int port, const std::string& query = "");
    ~EventStream();

    // Reads until the head is complete; empty when it did not come within the limit.
    std::string Head(std::chrono::milliseconds limit = std::chrono::seconds(10));

    struct Event {
        std::string name;
        std::string data;
        std::chrono::steady_clock::time_point at;
    };
    // The next event, or none when the stream ended or the limit passed.
    std::optional<Event> Next(std::chrono::milliseconds limit = std::chrono::seconds(5));

    // The body as decoded so far (events in their wire form).
    const std::string& RawBody() const { return body_; }
    bool Ended() const { return ended_; }
    void Close();

  private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    bool decodeChunks();

    int fd_ = -1;
    std::string in_;  // received bytes not yet decoded
    std::string head_;
    std::string body_;      // decoded body
    std::size_t used_ = 0;  // how much of body_ has been handed out as events
    bool headDone_ = false;
    bool ended_ = false;
};

}  // namespace e2e
