#pragma once

// The pairing QR code as the page shows it.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace korvalin::adminui {

// Side of the square QR image, in pixels.
inline constexpr int kQRCodeSize = 256;

// `text` as a QR code with error correction level M, drawn black on white
// with a quiet zone of four modules into a grey-scale PNG of `size` by
// `size` pixels.
base::Result<std::string> QRCodePNG(std::string_view text, int size = kQRCodeSize);

// Standard Base64 with padding.
std::string Base64(std::string_view bytes);

}  // namespace korvalin::adminui
