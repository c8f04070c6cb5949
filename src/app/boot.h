#pragma once
// Hands the page its script once the web view has finished loading it.
#include <cstdint>
#include <string>

namespace vl {

struct App;

// "globalThis.__VELLORAN_NATIVE_PAGE_MS__=<page_ms>;" followed by the boot wrapper.
std::string frontend_script(int64_t page_ms);

// The page-load hook (main thread, finished loads only): writes
// "startup-native: page-finished={}ms" and evaluates the frontend script in the page; an
// evaluation that cannot be started writes "Velloran frontend injection failed: {}".
void inject_frontend(App& app);

}  // namespace vl
