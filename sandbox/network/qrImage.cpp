/*
 * Draws text as a QR code in SVG: QrSvg checks the length, lets libqrencode build the symbol, and
 * modulesPath turns its dark modules into a single path. The text itself never appears in the
 * image, so it needs no XML escaping.
 */
#include "sandbox/network/qrImage.h"

#include <qrencode.h>

#include <memory>

namespace sandbox {

namespace {

struct QrFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};
using QrPtr = std::unique_ptr<QRcode, QrFree>;

// One unit square per dark module of the symbol, moved by the quiet zone.
std::string modulesPath(const QRcode& code) {
    std::string path;
    for (int y = 0; y < code.width; ++y) {
        for (int x = 0; x < code.width; ++x) {
            // The modules lie row by row, one byte each, with the colour in the lowest bit. In a
            // symbol 21 wide, column 2 of row 1 is byte 23 and is drawn from "M6,5".
            if (code.data[y * code.width + x] & 1) {
                path += "M" + std::to_string(x + kQrQuietZone) + "," +
                        std::to_string(y + kQrQuietZone) + "h1v1h-1z";
            }
        }
    }
    return path;
}

}  // namespace

std::expected<std::string, std::string> QrSvg(std::string_view text) {
    if (text.empty())
        return std::unexpected(std::string("no text to draw"));
    if (text.size() > kQrTextLimit)
        return std::unexpected("the text is longer than " + std::to_string(kQrTextLimit) +
                               " bytes");
    // The length is passed along, so a zero byte does not end the text; version 0 lets the library
    // choose a size that fits.
    QrPtr code(QRcode_encodeData(static_cast<int>(text.size()),
                                 reinterpret_cast<const unsigned char*>(text.data()), 0,
                                 QR_ECLEVEL_M));
    if (!code)
        return std::unexpected(std::string("the text cannot be drawn as a QR code"));
    // The quiet zone counts on both sides: a symbol 21 modules wide gives a side of 29.
    const std::string side = std::to_string(code->width + 2 * kQrQuietZone);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + side + " " + side +
           "\" shape-rendering=\"crispEdges\"><rect width=\"" + side + "\" height=\"" + side +
           "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + modulesPath(*code) + "\"/></svg>";
}

}  // namespace sandbox
