#pragma once

// The daemon's self-signed TLS certificate: made once under the data
// directory's "tls" folder, reused at every later start, and pinned by phones
// through its SHA-256 fingerprint.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace korvalin::tlsutil {

// What the listener serves and what phones pin.
struct Material {
  std::string cert_file;  // "<data dir>/tls/cert.pem"
  std::string key_file;   // "<data dir>/tls/key.pem"
  // 64 lower-case hexadecimal digits: SHA-256 of the certificate's DER bytes.
  // Written to "tls/fingerprint" and shown to users, so the form is fixed.
  std::string fingerprint;
};

// Loads the certificate and key under `data_dir`/tls, or makes a new P-256
// key and self-signed certificate when the pair there cannot be served
// (missing, not a certificate, or a key that is missing, unreadable or not
// the certificate's). Always leaves the current fingerprint and a line feed
// in "tls/fingerprint". The directory is 0700; files this makes are 0600.
base::Result<Material> EnsureSelfSigned(const std::string& data_dir);

// The fingerprint of the first PEM block of `pem`, which must be a
// "CERTIFICATE" holding a well-formed X.509 certificate.
base::Result<std::string> FingerprintFromPEM(std::string_view pem);

}  // namespace korvalin::tlsutil
