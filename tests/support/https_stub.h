#pragma once
// The scripted HTTPS service of tools/https_stub.py, started for one test: a test CA and a
// server certificate for 127.0.0.1 (made once with the openssl program into
// build/fixtures/tls/), the stub as a child leading its own process group, ended with kill(2)
// on that group.
#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vltest {

struct TlsFiles {
  std::string ca;    // the test CA's certificate (PEM)
  std::string cert;  // the server's certificate for IP 127.0.0.1
  std::string key;
};

// Made once per build folder; every test shares them.
const TlsFiles& test_tls();

class HttpsStub {
 public:
  // script: path -> answer (see tools/https_stub.py); plain: also a plain-HTTP listener.
  explicit HttpsStub(const nlohmann::json& script, bool plain = false);
  ~HttpsStub();
  HttpsStub(const HttpsStub&) = delete;
  HttpsStub& operator=(const HttpsStub&) = delete;

  int port() const { return port_; }
  int plain_port() const { return plain_port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string plain_base() const { return "http://127.0.0.1:" + std::to_string(plain_port_); }
  // Every request received so far, in order: {listener, method, path, headers, body}.
  std::vector<nlohmann::json> requests() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int plain_port_ = 0;
  std::string log_;
};

// A base address where nothing listens: a port bound and closed again.
std::string refused_base();

}  // namespace vltest
