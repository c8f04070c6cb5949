#pragma once
// Local files for the web view over loopback HTTP. WebKitGTK hands a media element's address
// straight to GStreamer, which only fetches http(s), file, blob and data addresses, so videos
// cannot come through an app scheme; images and videos both come from here instead.
//
// The server listens on 127.0.0.1 only. Every address carries a random token that only the
// page knows ("http://127.0.0.1:<port>/<token>/<percent-encoded path>"); a request with another
// token, another Host, or an Origin other than the app page's is refused, and every path goes
// through the same scope and checks as before (open_asset). Range requests are answered.
// No toolkit code here, so all of it can be tested without a display.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/asset_scope.h"

namespace vl::platform {

// The file path named by a request target "/<token>/<percent-encoded path>" (the query is not part
// of it). None when the token differs or the rest does not decode to an absolute path.
std::optional<std::string> asset_path_from_target(std::string_view target, std::string_view token);

// The origin of the app's own page; the only Origin a request may carry.
inline constexpr std::string_view kAppPageOrigin = "velloran://app";

class MediaServer {
 public:
  // `scope` must outlive the server and its connections (the desktop keeps it for the process).
  explicit MediaServer(const AssetScope& scope);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // Binds 127.0.0.1 on a free port and starts accepting. False with a cause when it cannot.
  bool start(std::string* error);
  // Stops accepting; connections already open finish on their own.
  void stop();

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // "http://127.0.0.1:<port>/<token>/"; a file's address is this followed by its percent-encoded path.
  std::string url_prefix() const;

  struct Shared;

 private:
  void accept_loop();

  std::shared_ptr<Shared> shared_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
};

}  // namespace vl::platform
