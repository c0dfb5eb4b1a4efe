#include "internal/tlsutil/tlsutil.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/tlsutil/tlsutil_internal.h"

namespace korvalin::tlsutil {
namespace {

using std::chrono::system_clock;

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
void FreeOpenSslBytes(unsigned char* p) { OPENSSL_free(p); }
using OpenSslBytes = std::unique_ptr<unsigned char, Deleter<FreeOpenSslBytes>>;

constexpr std::string_view kCertPemType = "CERTIFICATE";
constexpr auto kBackdate = std::chrono::hours(1);
constexpr auto kLifetime = std::chrono::days(3650);

// The reason OpenSSL queued for the last failure (clearing the queue), or
// `fallback` when it queued none.
base::Error OpenSslError(std::string_view fallback) {
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last != 0) {
    if (const char* reason = ERR_reason_error_string(last)) return base::Error::New(reason);
  }
  return base::Error::New(std::string(fallback));
}

Bio MemoryBio(std::string_view data) {
  return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string BioContents(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

struct Paths {
  std::string cert;
  std::string key;
  std::string fingerprint;
};

// The first PEM block's type and bytes. Like Go's pem.Decode, text before
// the block is skipped.
struct PemBlock {
  std::string type;
  std::string bytes;
};

base::Result<PemBlock> FirstPemBlock(std::string_view pem) {
  Bio bio = MemoryBio(pem);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &size) != 1) {
    ERR_clear_error();
    return base::Fail("no PEM block");
  }
  PemBlock block{.type = name, .bytes = std::string(reinterpret_cast<char*>(data), size)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

// Parses DER bytes as one certificate with nothing after it.
base::Result<X509Ptr> ParseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return std::unexpected(OpenSslError("malformed certificate"));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return base::Fail("trailing data");
  }
  return cert;
}

struct Certificate {
  X509Ptr cert;
  std::string der;
};

// The certificate in the first PEM block of `pem`.
base::Result<Certificate> ReadCertificate(std::string_view pem) {
  auto block = FirstPemBlock(pem);
  if (!block || block->type != kCertPemType) return base::Fail("不是 CERTIFICATE PEM");
  X509Ptr cert = TRY_WRAP(ParseCertificate(block->bytes), "解析证书");
  return Certificate{.cert = std::move(cert), .der = std::move(block->bytes)};
}

// The reuse test: the certificate parses and the key file holds the private
// key of that certificate, so the listener can serve the pair. Expiry is not
// looked at: phones pin the fingerprint, not a chain of trust, and a new
// certificate would make every paired phone pin again.
base::Result<std::string> LoadExisting(const Paths& paths) {
  const std::string cert_pem = TRY(base::ReadFile(paths.cert));
  const Certificate cert = TRY(ReadCertificate(cert_pem));
  const std::string key_pem = TRY(base::ReadFile(paths.key));
  Bio key_bio = MemoryBio(key_pem);
  Pkey key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) return std::unexpected(OpenSslError("no private key"));
  if (X509_check_private_key(cert.cert.get(), key.get()) != 1) {
    return std::unexpected(OpenSslError("key does not match certificate"));
  }
  return internal::SHA256Hex(cert.der);
}

base::Result<Pkey> NewKey() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(OpenSslError("key generation failed"));
  return key;
}

// A uniformly random serial number n with 0 <= n < 2^128.
base::Result<Bignum> NewSerial() {
  const std::string bytes = TRY(base::RandomBytes(16));
  Bignum serial(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr));
  if (!serial) return std::unexpected(OpenSslError("serial number"));
  return serial;
}

base::Result<void> AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return std::unexpected(OpenSslError("certificate extension"));
  }
  return {};
}

base::Result<void> SetName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  const auto add = [name](const char* field, std::string_view value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  if (!add("O", "Korvalin相册伴侣") || !add("CN", "korvalind-local") ||
      X509_set_issuer_name(cert, name) != 1) {
    return std::unexpected(OpenSslError("certificate name"));
  }
  return {};
}

base::Result<void> SetValidity(X509* cert, system_clock::time_point now) {
  const auto seconds = [](system_clock::time_point t) {
    return static_cast<time_t>(
        std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  };
  if (!ASN1_TIME_set(X509_getm_notBefore(cert), seconds(now - kBackdate)) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert), seconds(now + kLifetime))) {
    return std::unexpected(OpenSslError("certificate validity"));
  }
  return {};
}

// Builds and signs the self-signed certificate for `key`.
base::Result<X509Ptr> NewCertificate(EVP_PKEY* key, const BIGNUM* serial,
                                     system_clock::time_point now) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      !BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return std::unexpected(OpenSslError("certificate"));
  }
  TRY(SetName(cert.get()));
  TRY(SetValidity(cert.get(), now));
  TRY(AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"));
  TRY(AddExtension(cert.get(), NID_ext_key_usage, "serverAuth"));
  TRY(AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"));
  TRY(AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"));
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) {
    return std::unexpected(OpenSslError("signing failed"));
  }
  return cert;
}

base::Result<std::string> CertificateDer(X509* cert) {
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  if (size <= 0) return std::unexpected(OpenSslError("certificate encoding"));
  OpenSslBytes owned(der);
  return std::string(reinterpret_cast<char*>(der), static_cast<size_t>(size));
}

base::Result<std::string> CertificatePem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return std::unexpected(OpenSslError("certificate encoding"));
  }
  return BioContents(bio.get());
}

// The key as an "EC PRIVATE KEY" block in the SEC 1 encoding.
base::Result<std::string> KeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                   nullptr) != 1) {
    return std::unexpected(OpenSslError("key encoding"));
  }
  return BioContents(bio.get());
}

// Makes a new key and certificate and writes both; returns the fingerprint.
base::Result<std::string> Generate(const Paths& paths, system_clock::time_point now) {
  Pkey key = TRY_WRAP(NewKey(), "生成私钥");
  Bignum serial = TRY_WRAP(NewSerial(), "生成序列号");
  X509Ptr cert = TRY_WRAP(NewCertificate(key.get(), serial.get(), now), "签发证书");
  const std::string der = TRY_WRAP(CertificateDer(cert.get()), "签发证书");
  const std::string cert_pem = TRY_WRAP(CertificatePem(cert.get()), "签发证书");
  const std::string key_pem = TRY_WRAP(KeyPem(key.get()), "签发证书");

  // The old key goes first and each file arrives whole by rename, so an
  // interruption leaves no key (the next start makes a new pair) or a
  // matching pair, and a new key never lands in a file others could read.
  if (::unlink(paths.key.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(base::Error::Os("remove", paths.key, errno));
  }
  TRY(base::WriteSecretFile(paths.cert, cert_pem));
  TRY(base::WriteSecretFile(paths.key, key_pem));
  return internal::SHA256Hex(der);
}

}  // namespace

namespace internal {

std::string SHA256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-256 over memory fails only when OpenSSL itself is broken.
  [[maybe_unused]] const int ok =
      EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  assert(ok == 1 && size == 32);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

base::Result<Material> EnsureSelfSignedAt(const std::string& data_dir, const base::Clock& clock) {
  const std::string dir = base::PathJoin(data_dir, "tls");
  TRY_WRAP(base::MkdirAll(dir, 0700), "创建 tls 目录");
  const Paths paths{
      .cert = dir + "/cert.pem", .key = dir + "/key.pem", .fingerprint = dir + "/fingerprint"};

  if (auto existing = LoadExisting(paths)) {
    // The pair serves either way; a stale fingerprint file is only shown.
    (void)base::WriteSecretFile(paths.fingerprint, *existing + "\n");
    return Material{.cert_file = paths.cert, .key_file = paths.key, .fingerprint = *existing};
  }
  std::string fingerprint = TRY(Generate(paths, clock.Now()));
  TRY_WRAP(base::WriteSecretFile(paths.fingerprint, fingerprint + "\n"), "写指纹文件");
  return Material{
      .cert_file = paths.cert, .key_file = paths.key, .fingerprint = std::move(fingerprint)};
}

}  // namespace internal

base::Result<Material> EnsureSelfSigned(const std::string& data_dir) {
  return internal::EnsureSelfSignedAt(data_dir, base::RealClock());
}

base::Result<std::string> FingerprintFromPEM(std::string_view pem) {
  const Certificate cert = TRY(ReadCertificate(pem));
  return internal::SHA256Hex(cert.der);
}

}  // namespace korvalin::tlsutil
