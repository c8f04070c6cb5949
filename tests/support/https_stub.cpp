/*
 * Starts a local HTTPS server script for a test and reads back the requests it logged. The first
 * use makes a test CA and a server certificate with openssl and keeps them in a folder that later
 * runs share. The constructor writes the given script to a file, spawns Python and waits for port
 * lines on its standard output; the destructor kills the process group. Setup problems are
 * recorded as test failures instead of being thrown.
 */
#include "support/https_stub.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "core/media_tool.h"
#include "support/fixtures.h"

namespace vltest {

namespace {

// The ASSERT macros return from the enclosing function without a value, so this has to be a void
// function.
void run_openssl(const std::vector<std::string>& args) {
  auto run = vl::run_tool("/usr/bin/openssl", args);
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(run->success()) << run->stderr_bytes;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TlsFiles make_tls() {
  const std::string folder = std::string(VL_FIXTURE_DIR) + "/tls";
  TlsFiles files{folder + "/ca.pem", folder + "/server.pem", folder + "/server.key"};
  // The folder appears in one rename, so a readable key means that the certificates beside it are
  // there too.
  if (::access(files.key.c_str(), R_OK) == 0) return files;
  // Made in a private folder, then moved into place in one step (tests run side by side).
  const std::string work = fresh_dir("tls-make");
  const std::string ext = work + "/server.ext";
  // Clients that connect by IP address compare it with the subjectAltName entries, so the address
  // must be listed there.
  write_text(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  // -nodes leaves the keys unencrypted, so nothing stops to ask for a passphrase.
  run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               work + "/ca.key", "-out", work + "/ca.pem", "-days", "3650", "-subj", "/CN=Velloran Test CA",
               "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               work + "/server.key", "-out", work + "/server.csr", "-subj", "/CN=127.0.0.1"});
  run_openssl({"x509", "-req", "-in", work + "/server.csr", "-CA", work + "/ca.pem", "-CAkey", work + "/ca.key",
               "-CAcreateserial", "-out", work + "/server.pem", "-days", "3650", "-extfile", ext});
  ::mkdir(VL_FIXTURE_DIR, 0755);
  // rename cannot replace a folder that has files in it. When another process got there first it
  // fails, and the readable key shows that the other set can be used.
  if (::rename(work.c_str(), folder.c_str()) != 0 && ::access(files.key.c_str(), R_OK) != 0)
    ADD_FAILURE() << "could not place the test TLS files in " << folder;
  return files;
}

}  // namespace

const TlsFiles& test_tls() {
  // A function-local static is set up once, even when several threads arrive together.
  static const TlsFiles files = make_tls();
  return files;
}

HttpsStub::HttpsStub(const nlohmann::json& script, bool plain) {
  const TlsFiles& tls = test_tls();
  const std::string dir = fresh_dir("https-stub");
  const std::string script_path = dir + "/script.json";
  write_text(script_path, script.dump());
  log_ = dir + "/requests.jsonl";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  vl::SpawnOptions options;
  options.new_process_group = true;
  std::vector<std::string> args = {std::string(VL_SOURCE_DIR) + "/tools/https_stub.py", "--cert", tls.cert, "--key",
                                   tls.key, "--script", script_path, "--log", log_};
  if (plain) args.push_back("--plain");
  auto spawned = vl::spawn_tool("/usr/bin/python3", args, {-1, out[1], -1}, options);
  ::close(out[1]);
  if (!spawned.ok()) {
    ::close(out[0]);
    ADD_FAILURE() << spawned.error();
    return;
  }
  pid_ = *spawned;
  FILE* in = ::fdopen(out[0], "r");
  char line[256];
  // With plain set, two lines such as "PORT 40001" and "PLAIN 40002" are awaited, in either order.
  // Other lines are skipped, and end of file ends the loop if the stub stops early.
  int wanted = plain ? 2 : 1;
  while (wanted > 0 && std::fgets(line, sizeof line, in) != nullptr) {
    int port = 0;
    if (std::sscanf(line, "PORT %d", &port) == 1) port_ = port, --wanted;
    else if (std::sscanf(line, "PLAIN %d", &port) == 1) plain_port_ = port, --wanted;
  }
  // This also closes out[0], the descriptor that fdopen took over.
  std::fclose(in);
  EXPECT_GT(port_, 0) << "the HTTPS stub did not start";
}

HttpsStub::~HttpsStub() {
  if (pid_ > 0) {
    vl::signal_process_group(pid_, SIGKILL);
    int status = 0;
    // Reaping after the kill keeps the ended stub from staying behind as a zombie.
    vl::wait_child(pid_, status);
  }
}

// The log is read afresh on each call, and one that does not exist yet gives an empty list.
std::vector<nlohmann::json> HttpsStub::requests() const {
  std::vector<nlohmann::json> list;
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) list.push_back(nlohmann::json::parse(line));
  return list;
}

std::string refused_base() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reports. The socket never
  // listens, so once it is closed a connection to that port is refused.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace vltest
