#pragma once

// Certificates made at test time: a CA of our own and server certificates it
// issues, or that sign themselves. Keys are P-256, made fresh each run and
// never written anywhere but a test's temporary folder.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quorinth::testing {

struct ServerCertificateSpec {
  std::vector<std::string> dnsNames{};
  std::vector<std::string> ipAddresses{};
  // Validity relative to now.
  std::chrono::seconds notBefore = -std::chrono::hours(1);
  std::chrono::seconds notAfter = std::chrono::hours(24);
};

// What a TLS server needs: its certificate and key, both PEM.
struct ServerIdentity {
  std::string certificatePem;
  std::string keyPem;
};

class TestCA {
 public:
  explicit TestCA(const std::string& commonName);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  [[nodiscard]] std::string CertificatePem() const;
  [[nodiscard]] ServerIdentity Issue(const ServerCertificateSpec& spec) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A server certificate that is its own issuer: nobody's trust store has it.
ServerIdentity SelfSigned(const ServerCertificateSpec& spec);

}  // namespace quorinth::testing
