// Server-side TLS settings: the version floor, the TLS 1.2 suites and ALPN
// every listener uses.

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <memory>

#include "internal/base/file.h"
#include "internal/httpx/server.h"

namespace korvalin::httpx {

namespace {

// Reports the oldest queued error, usually the root cause, and then empties the queue so later
// entries can't show up in the message of an unrelated failure.
std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  ERR_clear_error();
  return text;
}

// Walks the server's list against the client's offer. The list is length-prefixed: one byte of 8,
// then the 8 characters of "http/1.1". sizeof counts 10 with the terminator, so 9 bytes are
// passed.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
               unsigned int in_len, void*) {
  static const unsigned char kProtocols[] = "\x08http/1.1";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_len, kProtocols, sizeof(kProtocols) - 1, in, in_len) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    // The result points into kProtocols, which is static because OpenSSL reads it after this
    // callback returns.
    return SSL_TLSEXT_ERR_OK;
  }
  // With no protocol in common the handshake goes on without ALPN instead of being refused.
  return SSL_TLSEXT_ERR_NOACK;
}

// TLS 1.2 suites: forward secrecy (ECDHE) and authenticated encryption
// only; the CBC suites that scanners flag are left out. TLS 1.3's own list
// is set apart and stays OpenSSL's.
constexpr char kTLS12Ciphers[] = "ECDHE+AESGCM:ECDHE+CHACHA20";

// Both factories run this before handing out a config, so a context from outside gets the same
// floor, suites and ALPN as one built from PEM.
base::Result<void> Harden(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return base::Failf("tls: set minimum version: {}", OpenSslError());
  }
  if (SSL_CTX_set_cipher_list(ctx, kTLS12Ciphers) != 1) {
    return base::Failf("tls: set cipher list: {}", OpenSslError());
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
  return {};
}

}  // namespace

base::Result<TLSConfig> TLSConfig::FromContext(ssl_ctx_st* ctx) {
  if (ctx == nullptr) return base::Fail("tls: no context");
  TRY(Harden(ctx));
  // The caller keeps its own reference; this extra one belongs to the shared_ptr, whose deleter
  // drops it. Taken after Harden, so a failure there leaves nothing to release.
  SSL_CTX_up_ref(ctx);
  return TLSConfig(std::shared_ptr<ssl_ctx_st>(ctx, SSL_CTX_free));
}

// The leaf certificate must come first in cert_pem, followed by its chain.
base::Result<TLSConfig> TLSConfig::FromPem(std::string_view cert_pem, std::string_view key_pem) {
  std::shared_ptr<ssl_ctx_st> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return base::Failf("tls: new context: {}", OpenSslError());
  TRY(Harden(ctx.get()));

  std::unique_ptr<BIO, decltype(&BIO_free)> certs(
      BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())), BIO_free);
  X509* leaf = PEM_read_bio_X509_AUX(certs.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr) return base::Failf("tls: read certificate: {}", OpenSslError());
  int ok = SSL_CTX_use_certificate(ctx.get(), leaf);
  // The context holds its own reference by now, so ours goes before the result is checked, on
  // success and failure alike.
  X509_free(leaf);
  if (ok != 1) return base::Failf("tls: use certificate: {}", OpenSslError());
  while (X509* extra = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    // add0 takes ownership of the certificate only on success, hence the free on failure alone.
    if (SSL_CTX_add0_chain_cert(ctx.get(), extra) != 1) {
      X509_free(extra);
      return base::Failf("tls: add chain certificate: {}", OpenSslError());
    }
  }
  ERR_clear_error();  // the end of the chain reads as an error

  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return base::Failf("tls: read private key: {}", OpenSslError());
  ok = SSL_CTX_use_PrivateKey(ctx.get(), key);
  EVP_PKEY_free(key);
  // Needs the leaf already loaded, since the key is compared with its public key.
  if (ok != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    return base::Failf("tls: private key does not match certificate: {}", OpenSslError());
  }
  return TLSConfig(std::move(ctx));
}

base::Result<TLSConfig> TLSConfig::FromPemFiles(const std::string& cert_path,
                                                const std::string& key_path) {
  std::string cert = TRY(base::ReadFile(cert_path));
  std::string key = TRY(base::ReadFile(key_path));
  return FromPem(cert, key);
}

}  // namespace korvalin::httpx
