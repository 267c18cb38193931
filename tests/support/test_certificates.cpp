/*
 * Builds a throwaway P-256 authority in a fresh temporary directory and signs server certificates
 * with it. The constructor makes the folder, the authority and its files, and the destructor
 * removes them all. Both issue and self_signed go through make_certificate, the first passing the
 * authority as signer, the second passing none. Keys and certificates sit in owning pointers, so a
 * failed check can throw midway without leaking them.
 */
#include "support/test_certificates.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <memory>
#include <stdexcept>

namespace vestigar::test {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// Parses value in OpenSSL's configuration syntax. The context supplies the certificates such text
// refers to: "hash" is computed from the subject's public key, while "keyid:always" reads the
// issuer's key identifier. X509_add_ext stores a copy, so the local extension is freed before the
// result is checked.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "X509V3_EXT_conf_nid");
  const int added = X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  check(added == 1, "X509_add_ext");
}

// A certificate for `key` named `common_name`, signed by `issuer` with `issuer_key` (itself when
// both are null).
Cert make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                      EVP_PKEY* issuer_key, bool authority, const std::vector<std::string>& names) {
  // Shared by the whole process, so certificates from one authority get different serial numbers.
  static long serial = 1;
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Backdated by an hour, so a small clock difference does not make the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("VESTIGAR tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // When self-signed, the issuer name is read from this same certificate, so the subject entries
  // above must be filled in first.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1,
        "X509_set_issuer_name");
  // Must come before the authority key identifier: in a self-signed leaf, that lookup finds the
  // identifier added here.
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (authority) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    std::string alt_names;
    for (const std::string& entry : names) {
      if (!alt_names.empty()) alt_names += ',';
      alt_names += entry;
    }
    if (!alt_names.empty()) add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
  }
  // Signing comes last because the signature covers all the fields and extensions above. X509_sign
  // returns the signature's size, hence the test for a positive value.
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
        "X509_sign");
  return cert;
}

void write_certificate(const std::filesystem::path& path, X509* cert) {
  BIO* file = BIO_new_file(path.c_str(), "w");
  check(file != nullptr, "BIO_new_file");
  const int written = PEM_write_bio_X509(file, cert);
  BIO_free(file);
  check(written == 1, "PEM_write_bio_X509");
}

// The null cipher writes the key unencrypted, so it can be loaded without a passphrase.
void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
  BIO* file = BIO_new_file(path.c_str(), "w");
  check(file != nullptr, "BIO_new_file");
  const int written = PEM_write_bio_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(file);
  check(written == 1, "PEM_write_bio_PrivateKey");
}

}  // namespace

// Defined here so that the header needs no OpenSSL types. The authority's private key stays in
// memory and is not written to the folder.
struct TestCertificates::Authority {
  Key key;
  Cert cert;
};

TestCertificates::TestCertificates() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vestigar-pki-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so dir_ can only be set from pattern afterwards.
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  dir_ = pattern;
  ca_file_ = dir_ / "ca.pem";
  ca_dir_ = dir_ / "ca-dir";
  std::filesystem::create_directory(ca_dir_);

  Key key = make_key();
  Cert cert = make_certificate(key.get(), "VESTIGAR test authority", nullptr, nullptr, true, {});
  write_certificate(ca_file_, cert.get());
  // The name OpenSSL looks for in a certificate folder: the subject's hash, then ".0".
  write_certificate(ca_dir_ / fmt::format("{:08x}.0", X509_subject_name_hash(cert.get())),
                    cert.get());
  authority_ = new Authority{std::move(key), std::move(cert)};
}

TestCertificates::~TestCertificates() {
  delete authority_;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// The stem serves as both common name and file name, so reusing one overwrites the earlier pair,
// including one written by self_signed.
ServerCertificate TestCertificates::issue(const std::string& file_stem,
                                          const std::vector<std::string>& names) {
  Key key = make_key();
  Cert cert = make_certificate(key.get(), file_stem, authority_->cert.get(), authority_->key.get(),
                               false, names);
  ServerCertificate out{dir_ / (file_stem + ".pem"), dir_ / (file_stem + ".key")};
  write_certificate(out.cert_file, cert.get());
  write_key(out.key_file, key.get());
  return out;
}

ServerCertificate TestCertificates::self_signed(const std::string& file_stem,
                                                const std::vector<std::string>& names) {
  Key key = make_key();
  // A self-signed leaf: no authority the client knows vouches for it.
  Cert cert = make_certificate(key.get(), file_stem, nullptr, nullptr, false, names);
  ServerCertificate out{dir_ / (file_stem + ".pem"), dir_ / (file_stem + ".key")};
  write_certificate(out.cert_file, cert.get());
  write_key(out.key_file, key.get());
  return out;
}

}  // namespace vestigar::test
