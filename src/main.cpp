// Process entry: a worker switch as the first argument picks a worker; anything else starts
// the desktop app.
#include <string>
#include <vector>

#include "app/entry.h"
#include "app/run_app.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  if (auto status = vl::run_worker_switch(argc, argv)) return *status;
  std::vector<std::string> args(argv + 1, argv + argc);
  vl::run_app(vl::platform::desktop_platform(), std::move(args));
}
