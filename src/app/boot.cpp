/*
 * Puts the process's elapsed milliseconds in front of the boot script and evaluates both in the
 * page, reporting to stderr.
 */
#include "app/boot.h"

#include <fmt/format.h>

#include "core/app.h"
#include "app/run_app.h"
#include "platform/ui_assets.h"
#include "base/writer.h"

namespace vl {

std::string frontend_script(int64_t page_ms) {
  return fmt::format("globalThis.__VELLORAN_NATIVE_PAGE_MS__={};{}", page_ms, assets::boot_script());
}

void inject_frontend(App& app) {
  StderrWriter err;
  print_line(err, fmt::format("startup-native: page-finished={}ms", process_elapsed_ms()));
  std::string error;
  // The clock is read again here, so the page can receive a slightly later time than the one just
  // logged.
  if (!app.platform.desktop->evaluate(frontend_script(process_elapsed_ms()), &error)) {
    print_line(err, fmt::format("Velloran frontend injection failed: {}", error));
  }
}

}  // namespace vl
