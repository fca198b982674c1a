// TestCA: a certificate authority made at run time (EC P-256, SHA-256) and a server certificate
// it signed for "localhost" and 127.0.0.1 (subject alternative names), valid from an hour ago
// for 30 days. The PEM texts are kept in memory and written into a temporary directory, so
// clients can be pointed at caFile() and servers at serverCertFile() / serverKeyFile().
#pragma once

#include <memory>
#include <string>

#include "tests/support/temp_dir.h"

namespace testsupport {

class TestCA {
 public:
  // `commonName` names the CA (two CAs with other names do not trust each other's certificates).
  // Throws std::runtime_error when OpenSSL fails.
  explicit TestCA(const std::string& commonName = "loginsvr test CA");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& caPem() const { return caPem_; }
  const std::string& serverCertPem() const { return serverCertPem_; }
  const std::string& serverKeyPem() const { return serverKeyPem_; }

  const std::string& caFile() const { return caFile_; }
  const std::string& serverCertFile() const { return serverCertFile_; }
  const std::string& serverKeyFile() const { return serverKeyFile_; }

  // One CA per test binary, made on first use.
  static const TestCA& Shared();

 private:
  TempDir dir_{"ca"};
  std::string caPem_, serverCertPem_, serverKeyPem_;
  std::string caFile_, serverCertFile_, serverKeyFile_;
};

}  // namespace testsupport
