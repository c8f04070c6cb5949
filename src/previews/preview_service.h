#pragma once
// The preview service as the batch asks for it: one cached preview of a file, by kind.
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace vl {

struct App;
struct RuntimeState;

struct PreviewWindow {
  double in_s = 0;
  double out_s = 0;
};

struct PreviewOrder {
  std::string kind;     // "source", "result" or "ramp"
  std::string source;   // the file to preview
  std::string quality;  // "proxy"
  std::optional<PreviewWindow> window;
  bool reversed = false;
};

using PreviewGenerator = std::function<Result<std::string>(App&, RuntimeState&, const PreviewOrder&)>;

inline constexpr const char* kPreviewsUnavailable = "Previews are not available in this build.";

// Replaces the process's preview generator (tests install a recording one); an empty function
// restores the built-in answer.
void install_preview_generator(PreviewGenerator generator);

// Makes or reuses the preview and answers its path, or the service's error text.
Result<std::string> generate_preview(App& app, RuntimeState& state, const PreviewOrder& order);

}  // namespace vl
