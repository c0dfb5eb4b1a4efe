#include "internal/tlsutil/tlsutil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/tlsutil/tlsutil_internal.h"
#include "testing/temp_dir.h"

namespace korvalin::tlsutil {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A data directory under a fresh temporary folder. Members are public so
// the damage lambdas of the tables can reach them.
class EnsureSelfSignedTest : public ::testing::Test {
 public:
  std::string TLSPath(std::string_view name) const {
    return data_dir_ + "/tls/" + std::string(name);
  }

  std::string Read(std::string_view name) const {
    auto data = base::ReadFile(TLSPath(name));
    EXPECT_TRUE(data.has_value()) << data.error().Message();
    return data.value_or("");
  }

  void Write(std::string_view name, std::string_view data) const {
    auto written = base::WriteFileAtomic(TLSPath(name), data, 0644);
    ASSERT_TRUE(written.has_value()) << written.error().Message();
  }

  Material Ensure() const {
    auto material = EnsureSelfSigned(data_dir_);
    EXPECT_TRUE(material.has_value()) << material.error().Message();
    return material.value_or(Material{});
  }

  korvalin::fixtures::ScopedTempDir temp_{"tlsutil"};
  std::string root_ = temp_.Path();
  std::string data_dir_ = root_ + "/data/dir";  // parents are missing on purpose
};

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

X509Ptr LoadCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), pem.size()), BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

PkeyPtr LoadKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), pem.size()), BIO_free);
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

time_t AsTimeT(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return -1;
  return timegm(&tm);
}

std::string NameEntry(X509_NAME* name, int nid) {
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return "<missing>";
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     ASN1_STRING_length(value));
}

// The SANs as "DNS:<name>" and "IP:<address>".
std::multiset<std::string> SubjectAltNames(X509* cert) {
  std::multiset<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      const ASN1_STRING* s = name->d.dNSName;
      out.insert("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                      ASN1_STRING_length(s)));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = {};
      const int family = ip->length == 4 ? AF_INET : AF_INET6;
      inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text);
      out.insert("IP:" + std::string(text));
    } else {
      out.insert("other");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Runs a program that must succeed and returns its standard output.
std::string RunOk(std::vector<std::string> argv) {
  auto result = base::RunProcess({.argv = argv, .timeout = std::chrono::seconds(30)});
  EXPECT_TRUE(result.has_value()) << result.error().Message();
  if (!result) return "";
  EXPECT_TRUE(result->Ok()) << argv[0] << ": " << result->error->Message() << "\n" << result->err;
  return result->out;
}

void ExpectMatchingPair(const Material& material) {
  auto cert_pem = base::ReadFile(material.cert_file);
  auto key_pem = base::ReadFile(material.key_file);
  ASSERT_TRUE(cert_pem.has_value() && key_pem.has_value());
  X509Ptr cert = LoadCert(*cert_pem);
  PkeyPtr key = LoadKey(*key_pem);
  ASSERT_TRUE(cert && key);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
}

TEST_F(EnsureSelfSignedTest, FirstStartCreatesPrivateFilesAndFingerprint) {
  Material material = Ensure();

  EXPECT_EQ(material.cert_file, TLSPath("cert.pem"));
  EXPECT_EQ(material.key_file, TLSPath("key.pem"));
  EXPECT_EQ(Mode(data_dir_ + "/tls"), 0700);
  for (std::string_view name : {"cert.pem", "key.pem", "fingerprint"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Mode(TLSPath(name)), 0600);
  }
  ASSERT_EQ(material.fingerprint.size(), 64u);
  EXPECT_EQ(material.fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Read("fingerprint"), material.fingerprint + "\n");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir_ + "/tls"), fs::directory_iterator()), 3);

  // The fingerprint is the SHA-256 of the DER certificate as OpenSSL's own
  // tools compute it.
  const std::string der = root_ + "/cert.der";
  RunOk({"openssl", "x509", "-in", material.cert_file, "-outform", "DER", "-out", der});
  const std::string sum = RunOk({"sha256sum", der});
  EXPECT_EQ(sum.substr(0, 64), material.fingerprint);
  auto pem_fingerprint = FingerprintFromPEM(Read("cert.pem"));
  ASSERT_TRUE(pem_fingerprint.has_value());
  EXPECT_EQ(*pem_fingerprint, material.fingerprint);
}

TEST_F(EnsureSelfSignedTest, CertificateFields) {
  base::FakeClock clock(system_clock::from_time_t(1750000000));

  auto material = internal::EnsureSelfSignedAt(data_dir_, clock);

  ASSERT_TRUE(material.has_value()) << material.error().Message();
  const std::string cert_pem = Read("cert.pem");
  const std::string key_pem = Read("key.pem");
  EXPECT_TRUE(cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  // SEC 1, not PKCS #8.
  EXPECT_TRUE(key_pem.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  X509Ptr cert = LoadCert(cert_pem);
  PkeyPtr key = LoadKey(key_pem);
  ASSERT_TRUE(cert && key);

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  char curve[64] = {};
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key.get(), "group", curve, sizeof curve, nullptr), 1);
  EXPECT_STREQ(curve, "prime256v1");
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);  // signed with its own key
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

  X509_NAME* subject = X509_get_subject_name(cert.get());
  EXPECT_EQ(X509_NAME_entry_count(subject), 2);
  EXPECT_EQ(NameEntry(subject, NID_organizationName), "Korvalin相册伴侣");
  EXPECT_EQ(NameEntry(subject, NID_commonName), "korvalind-local");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);

  EXPECT_EQ(AsTimeT(X509_get0_notBefore(cert.get())), 1750000000 - 3600);
  EXPECT_EQ(AsTimeT(X509_get0_notAfter(cert.get())), 1750000000 + 3650L * 86400);

  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  BIGNUM* serial_bn = ASN1_INTEGER_to_BN(serial, nullptr);
  ASSERT_NE(serial_bn, nullptr);
  EXPECT_FALSE(BN_is_negative(serial_bn));
  EXPECT_LE(BN_num_bits(serial_bn), 128);
  BN_free(serial_bn);

  EXPECT_EQ(X509_get_key_usage(cert.get()), uint32_t{KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT});
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), uint32_t{XKU_SSL_SERVER});
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  EXPECT_EQ(sk_ASN1_OBJECT_num(eku), 1);
  EXTENDED_KEY_USAGE_free(eku);

  auto* constraints = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert.get(), NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(constraints, nullptr);
  EXPECT_FALSE(constraints->ca);
  EXPECT_EQ(constraints->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(constraints);

  EXPECT_EQ(SubjectAltNames(cert.get()),
            (std::multiset<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:::1"}));
}

TEST_F(EnsureSelfSignedTest, MaterialLoadsIntoTLSServer) {
  Material material = Ensure();

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                        SSL_CTX_free);

  ASSERT_TRUE(ctx);
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), material.cert_file.c_str()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), material.key_file.c_str(), SSL_FILETYPE_PEM), 1);
  EXPECT_EQ(SSL_CTX_check_private_key(ctx.get()), 1);
}

TEST_F(EnsureSelfSignedTest, SecondStartReusesPairByteForByte) {
  Material first = Ensure();
  const std::string cert = Read("cert.pem");
  const std::string key = Read("key.pem");

  Material second = Ensure();

  EXPECT_EQ(second.fingerprint, first.fingerprint);
  EXPECT_EQ(Read("cert.pem"), cert);
  EXPECT_EQ(Read("key.pem"), key);
  EXPECT_EQ(Read("fingerprint"), first.fingerprint + "\n");
}

TEST_F(EnsureSelfSignedTest, FingerprintFileIsRewrittenOnReuse) {
  const std::function<void(EnsureSelfSignedTest&)> kDamage[] = {
      [](EnsureSelfSignedTest& t) { fs::remove(t.TLSPath("fingerprint")); },
      [](EnsureSelfSignedTest& t) { t.Write("fingerprint", "stale\n"); },  // also 0644
  };
  Material first = Ensure();
  for (const auto& damage : kDamage) {
    damage(*this);

    Material again = Ensure();

    EXPECT_EQ(again.fingerprint, first.fingerprint);
    EXPECT_EQ(Read("fingerprint"), first.fingerprint + "\n");
    EXPECT_EQ(Mode(TLSPath("fingerprint")), 0600);
  }
}

TEST_F(EnsureSelfSignedTest, ExpiredCertificateIsReused) {
  base::FakeClock eleven_years_ago(system_clock::now() - std::chrono::days(11 * 365));
  auto old = internal::EnsureSelfSignedAt(data_dir_, eleven_years_ago);
  ASSERT_TRUE(old.has_value()) << old.error().Message();
  const std::string cert = Read("cert.pem");
  X509Ptr parsed = LoadCert(cert);
  ASSERT_TRUE(parsed);
  ASSERT_LT(X509_cmp_current_time(X509_get0_notAfter(parsed.get())), 0);  // really expired

  Material now = Ensure();

  EXPECT_EQ(now.fingerprint, old->fingerprint);
  EXPECT_EQ(Read("cert.pem"), cert);
}

// Every pair that a listener could not serve is replaced by a new one, in
// new 0600 files even when the old ones were readable by others.
TEST_F(EnsureSelfSignedTest, UnusablePairIsRegenerated) {
  std::string other_key;
  {
    const std::string other_dir = root_ + "/other";
    auto other = EnsureSelfSigned(other_dir);
    ASSERT_TRUE(other.has_value());
    other_key = base::ReadFile(other->key_file).value_or("");
  }
  struct Case {
    std::string_view name;
    std::function<void(EnsureSelfSignedTest&)> damage;
  };
  const Case kCases[] = {
      {"key.pem missing", [](EnsureSelfSignedTest& t) { fs::remove(t.TLSPath("key.pem")); }},
      {"cert.pem missing", [](EnsureSelfSignedTest& t) { fs::remove(t.TLSPath("cert.pem")); }},
      {"cert.pem holds a private key",
       [](EnsureSelfSignedTest& t) { t.Write("cert.pem", t.Read("key.pem")); }},
      {"cert.pem is not PEM", [](EnsureSelfSignedTest& t) { t.Write("cert.pem", "hello\n"); }},
      {"cert.pem holds bad DER",
       [](EnsureSelfSignedTest& t) {
         t.Write("cert.pem", "-----BEGIN CERTIFICATE-----\nAAECAw==\n-----END CERTIFICATE-----\n");
       }},
      {"key.pem is not a key", [](EnsureSelfSignedTest& t) { t.Write("key.pem", "garbage\n"); }},
      {"key.pem is empty", [](EnsureSelfSignedTest& t) { t.Write("key.pem", ""); }},
      {"key.pem belongs to another certificate",
       [&other_key](EnsureSelfSignedTest& t) { t.Write("key.pem", other_key); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Material before = Ensure();
    fs::permissions(TLSPath("cert.pem"), fs::perms(0644), std::filesystem::perm_options::replace);
    fs::permissions(TLSPath("key.pem"), fs::perms(0644), std::filesystem::perm_options::replace);
    c.damage(*this);

    auto after = EnsureSelfSigned(data_dir_);

    ASSERT_TRUE(after.has_value()) << after.error().Message();
    EXPECT_NE(after->fingerprint, before.fingerprint);
    EXPECT_EQ(Read("fingerprint"), after->fingerprint + "\n");
    auto from_file = FingerprintFromPEM(Read("cert.pem"));
    ASSERT_TRUE(from_file.has_value());
    EXPECT_EQ(*from_file, after->fingerprint);
    ExpectMatchingPair(*after);
    EXPECT_EQ(Mode(TLSPath("cert.pem")), 0600);
    EXPECT_EQ(Mode(TLSPath("key.pem")), 0600);
  }
}

TEST_F(EnsureSelfSignedTest, Failures) {
  // "tls" is a file: the directory cannot be made.
  fs::create_directories(data_dir_);
  ASSERT_TRUE(base::WriteFileAtomic(data_dir_ + "/tls", "x").has_value());
  auto no_dir = EnsureSelfSigned(data_dir_);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().Message(),
            "创建 tls 目录: mkdir " + data_dir_ + "/tls: not a directory");
  fs::remove(data_dir_ + "/tls");

  // A directory in the key's place is not ours to delete.
  fs::create_directories(TLSPath("key.pem"));
  auto no_key = EnsureSelfSigned(data_dir_);
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().Message(), "remove " + TLSPath("key.pem") + ": is a directory");
  fs::remove(TLSPath("key.pem"));

  // A directory where the fingerprint goes: fatal for new material...
  fs::create_directories(TLSPath("fingerprint"));
  auto fresh = EnsureSelfSigned(data_dir_);
  ASSERT_FALSE(fresh.has_value());
  EXPECT_TRUE(fresh.error().Message().starts_with("写指纹文件: rename "))
      << fresh.error().Message();
  EXPECT_NE(fresh.error().Errno(), 0);

  // ...but only shown, never needed, when the pair is reused.
  auto reused = EnsureSelfSigned(data_dir_);
  ASSERT_TRUE(reused.has_value()) << reused.error().Message();
  auto from_file = FingerprintFromPEM(Read("cert.pem"));
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ(reused->fingerprint, *from_file);
}

TEST(FingerprintFromPEMTest, Cases) {
  base::FakeClock clock;
  const korvalin::fixtures::ScopedTempDir dir("tlsutil_pem");
  auto material = internal::EnsureSelfSignedAt(dir.Path(), clock);
  ASSERT_TRUE(material.has_value());
  const std::string cert = base::ReadFile(material->cert_file).value_or("");
  const std::string key = base::ReadFile(material->key_file).value_or("");

  struct Case {
    std::string_view name;
    std::string pem;
    std::string want;  // the fingerprint, or the start of the error text
  };
  const Case kCases[] = {
      {"certificate", cert, material->fingerprint},
      {"text before the block", "Subject: x\n" + cert, material->fingerprint},
      {"first of two blocks", cert + key, material->fingerprint},
      {"empty", "", "不是 CERTIFICATE PEM"},
      {"not PEM", "hello", "不是 CERTIFICATE PEM"},
      {"private key first", key + cert, "不是 CERTIFICATE PEM"},
      {"bad DER", "-----BEGIN CERTIFICATE-----\nAAECAw==\n-----END CERTIFICATE-----\n",
       "解析证书: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = FingerprintFromPEM(c.pem);
    if (c.want.size() == 64) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    }
  }
}

TEST(SHA256HexTest, KnownDigests) {
  EXPECT_EQ(internal::SHA256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(internal::SHA256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace korvalin::tlsutil
