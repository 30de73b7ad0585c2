#include "sandbox/sandbox.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "httpServer/server.h"
#include "sandbox/network/webServer.h"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

std::expected<void, std::string> writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so the check below also catches a failed write, not just a
    // failed open.
    out.close();
    if (!out)
        return std::unexpected("cannot write " + path);
    return {};
}

}  // namespace

Sandbox::Sandbox(Options options) : options_(std::move(options)) {}

Sandbox::~Sandbox() {
    Stop();
}

std::expected<void, std::string> Sandbox::Start() {
    std::string dir = options_.StateDir;
    if (dir.empty()) {
        std::string pattern = (fs::temp_directory_path() / "wa-sandbox-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return std::unexpected(std::string("cannot make a temporary folder"));
        ownTempDir_ = dir = pattern;
    } else {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec)
            return std::unexpected("cannot make the state folder " + dir + ": " + ec.message());
    }

    auto certificates = MakeCertificates();
    if (!certificates)
        return std::unexpected(certificates.error());
    caFile_ = (fs::path(dir) / "ca.pem").string();
    if (auto written = writeFile(caFile_, certificates->CaPem); !written)
        return written;

    backendServer_ = std::make_unique<BackendServer>(backend_, objectStore_, *certificates);
    if (auto started = backendServer_->Start(options_.BackendPort); !started)
        return std::unexpected("backend port: " + started.error());

    server_ = std::make_unique<httpServer::Server>(ServerOptions(options_.Port));
    KeepOutWebPages(*server_);
    RegisterControlApi(*server_, *this);
    NetworkOptions networkOptions;
    networkOptions.QrFirstSeconds = options_.QrFirstSeconds;
    networkOptions.QrNextSeconds = options_.QrNextSeconds;
    networkOptions.QrCodes = options_.QrCodes;
    networkOptions.StateDir = options_.StateDir;
    network_ = AttachNetwork(*server_, networkOptions);
    if (auto loaded = network_->LoadState(); !loaded)
        return std::unexpected(loaded.error());
    if (auto started = server_->Start(); !started)
        return std::unexpected("main port: " + started.error());
    return {};
}

uint16_t Sandbox::Port() const {
    return server_ ? server_->Port() : 0;
}

uint16_t Sandbox::BackendPort() const {
    return backendServer_ ? backendServer_->Port() : 0;
}

void Sandbox::Reset() {
    backend_.Reset();
    objectStore_.Reset();
    if (network_)
        network_->Reset();
}

void Sandbox::Stop() {
    if (network_)
        network_->Stop();
    if (server_)
        server_->Stop();
    if (backendServer_)
        backendServer_->Stop();
    if (!ownTempDir_.empty()) {
        // With an error code, a failed removal is ignored instead of thrown out of the destructor.
        std::error_code ec;
        fs::remove_all(ownTempDir_, ec);
        ownTempDir_.clear();
    }
}

}  // namespace sandbox
