#pragma once

// A certificate authority and server certificates made at test time with OpenSSL, written as PEM
// files into a temporary folder that goes away with the object. Nothing is read from or trusted
// by the machine.

#include <filesystem>
#include <string>
#include <vector>

namespace vestigar::test {

struct ServerCertificate {
  std::filesystem::path cert_file;  // PEM certificate
  std::filesystem::path key_file;   // PEM private key
};

class TestCertificates {
 public:
  // Makes the authority. Throws std::runtime_error when OpenSSL fails.
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // The authority's certificate, as a bundle file (SSL_CERT_FILE) and as a hashed folder
  // (SSL_CERT_DIR).
  const std::filesystem::path& ca_file() const noexcept { return ca_file_; }
  const std::filesystem::path& ca_dir() const noexcept { return ca_dir_; }

  // A certificate signed by the authority for `names` ("IP:127.0.0.1", "DNS:localhost", ...).
  ServerCertificate issue(const std::string& file_stem, const std::vector<std::string>& names);
  // A self-signed certificate for `names`, which no authority vouches for.
  ServerCertificate self_signed(const std::string& file_stem,
                                const std::vector<std::string>& names);

 private:
  struct Authority;
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  std::filesystem::path ca_dir_;
  Authority* authority_ = nullptr;
};

}  // namespace vestigar::test
