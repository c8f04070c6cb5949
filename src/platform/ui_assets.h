#pragma once
// The page assets compiled into the executable (generated from ui/ at build time).
#include <cstddef>
#include <string_view>

namespace vl::assets {

struct Asset {
  const char* path;  // "/index.html", "/styles.css", "/fonts/archivo-var-latin.woff2", "/boot.js"
  const unsigned char* data;
  size_t size;
  const char* mime;
};

// The asset served at `path`, or null.
const Asset* find_asset(std::string_view path);
// The boot wrapper around the page script: what the core evaluates after the timing assignment.
std::string_view boot_script();

}  // namespace vl::assets
