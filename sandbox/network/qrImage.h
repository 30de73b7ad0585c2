// QR codes as images, so that a person can scan the codes a new device is shown (or read them from
// the console page) the way a phone would.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace sandbox {

// The longest text QrSvg draws: the network's pairing codes are far shorter, and a longer one
// would only make a large image for nobody.
inline constexpr std::size_t kQrTextLimit = 1024;
// White modules around the symbol, as scanners expect.
inline constexpr int kQrQuietZone = 4;

// An SVG image of text as a QR code (byte mode, error correction level M): a white square with a
// quiet zone of kQrQuietZone modules and one path of unit squares, "M<x>,<y>h1v1h-1z" for each
// dark module at column x and row y (both counted from the image's corner, so including the quiet
// zone), in a viewBox of modules. Empty text, a text over kQrTextLimit bytes, or one the encoder
// cannot take gives the reason instead.
std::expected<std::string, std::string> QrSvg(std::string_view text);

}  // namespace sandbox
