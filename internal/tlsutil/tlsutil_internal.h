#pragma once

// Seams of tlsutil for its own tests; no other component includes this.

#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/tlsutil/tlsutil.h"

namespace korvalin::tlsutil::internal {

// EnsureSelfSigned with the clock that dates a new certificate.
base::Result<Material> EnsureSelfSignedAt(const std::string& data_dir, const base::Clock& clock);

// Lower-case hexadecimal SHA-256 of `data`, two digits per byte, high nibble first.
std::string SHA256Hex(std::string_view data);

}  // namespace korvalin::tlsutil::internal
