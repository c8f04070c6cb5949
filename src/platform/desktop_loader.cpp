// Loads the desktop layer from the bundle's Frameworks folder (beside MacOS/) the first time the
// main mode asks for its platform.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/desktop_forms.h"

namespace vl::platform {

// Only pointers are copied, so the forms and the four system services must outlive the returned
// Platform.
Platform platform_with_forms(const DesktopForms& forms) {
  Platform p;
  p.desktop = forms.desktop;
  p.tray = forms.tray;
  p.shortcut = forms.shortcut;
  p.notifier = forms.notifier;
  p.revealer = forms.revealer;
  p.processes = &system_processes();
  p.self_exe = &system_self_exe();
  p.clock = &system_clock();
  p.entropy = &system_entropy();
  p.keep_awake = forms.keep_awake;
  return p;
}

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "Velloran could not load its desktop layer: %s\n", what.c_str());
  // _Exit runs no atexit handlers or static destructors and need not flush streams, so the message
  // is flushed first.
  std::fflush(stderr);
  std::_Exit(1);
}

const DesktopForms& load_desktop_forms() {
  std::string exe;
  std::string error;
  if (!system_self_exe().path(&exe, &error)) fail("the running executable is unknown (" + error + ")");
  auto slash = exe.rfind('/');
  // An executable at /x/MacOS/app gives /x/MacOS/../Frameworks/ plus the layer's file name.
  std::string layer = exe.substr(0, slash == std::string::npos ? 0 : slash) + "/../Frameworks/" +
                      kDesktopLayerFile;
  // RTLD_NOW makes an unresolved function fail here, not at its first call. The handle is never
  // closed, because the returned forms live in the layer.
  void* handle = ::dlopen(layer.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    fail(why ? why : layer);
  }
  using Entry = const DesktopForms* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, kDesktopFormsSymbol));
  const DesktopForms* forms = entry ? entry() : nullptr;
  if (!forms) fail(layer + " has no desktop forms");
  return *forms;
}

}  // namespace

Platform& desktop_platform() {
  // The static's initializer runs once, even with concurrent first callers; later calls reuse the
  // loaded layer.
  static Platform platform = platform_with_forms(load_desktop_forms());
  return platform;
}

}  // namespace vl::platform
