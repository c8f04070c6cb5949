/*
 * Keeps one process-wide preview function behind a mutex and passes each order to it, answering a
 * fixed error while none is installed.
 */
#include "previews/preview_service.h"

#include <mutex>

namespace vl {

namespace {

std::mutex& generator_mutex() {
  static std::mutex mutex;
  return mutex;
}

PreviewGenerator& installed_generator() {
  static PreviewGenerator generator;
  return generator;
}

}  // namespace

void install_preview_generator(PreviewGenerator generator) {
  std::lock_guard<std::mutex> lock(generator_mutex());
  installed_generator() = std::move(generator);
}

Result<std::string> generate_preview(App& app, RuntimeState& state, const PreviewOrder& order) {
  PreviewGenerator generator;
  {
    std::lock_guard<std::mutex> lock(generator_mutex());
    // Copied under the lock and called after its release, so a slow preview does not hold up an
    // install.
    generator = installed_generator();
  }
  if (!generator) return Error{kPreviewsUnavailable};
  return generator(app, state, order);
}

}  // namespace vl
