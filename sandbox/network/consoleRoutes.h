// The console: a web page, served by the network itself, for a person who tries the service by
// hand. It shows the network's accounts, devices, groups and waiting QR codes, acts as the phones
// and contacts through the control API, and plays a desktop front end against the service's local
// API. Its files (sandbox/console/) are built into the program.
#pragma once

#include <span>
#include <string_view>

namespace httpServer {
class Server;
}

namespace sandbox {

// One file of the console as built into the program.
struct ConsoleFile {
    std::string_view name;  // "index.html", "console.js", ...
    std::string_view body;
};

// Every file of sandbox/console/, in the order of its name (made at build time).
std::span<const ConsoleFile> ConsoleFiles();

// The content type a console file is served with, from its name's extension; none for a kind of
// file the console does not serve.
std::string_view ConsoleContentType(std::string_view name);

// Registers GET /console (the page, index.html), GET /console/<name> for every other console file,
// and GET /sandbox/qr.svg?code=<text> (the text as a QR image, image/svg+xml; 400 {"error"} for
// no code or one QrSvg refuses). Each page goes out with a Content-Security-Policy that lets it
// load only its own files and talk only to its own origin and to loopback servers.
void registerConsoleRoutes(httpServer::Server& server);

}  // namespace sandbox
