# Builds the page assets: joins ui/js/ in the order of ui/js/order.txt into page.js, wraps it in
# the boot wrapper (boot.js, exactly what the core evaluates after the timing assignment),
# copies the page, style sheet and font with the version texts filled in, and writes a C++
# source that embeds them. Run with -DUI_DIR= -DOUT_DIR= -DGEN_CPP= -DAPP_VERSION= -DCORE_VERSION=
cmake_minimum_required(VERSION 3.25)

function(vl_fill_versions var)
  set(text "${${var}}")
  string(REPLACE "@VL_APP_VERSION@" "${APP_VERSION}" text "${text}")
  string(REPLACE "@VL_CORE_VERSION@" "${CORE_VERSION}" text "${text}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY "${OUT_DIR}" "${OUT_DIR}/fonts")

# page.js
file(STRINGS "${UI_DIR}/js/order.txt" order_lines)
set(page "")
foreach(line IN LISTS order_lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  if(NOT EXISTS "${UI_DIR}/js/${line}")
    message(FATAL_ERROR "ui/js/order.txt names a missing file: ${line}")
  endif()
  file(READ "${UI_DIR}/js/${line}" part)
  string(APPEND page "${part}")
  if(NOT part MATCHES "\n$")
    string(APPEND page "\n")
  endif()
endforeach()
vl_fill_versions(page)
file(WRITE "${OUT_DIR}/page.js" "${page}")

# boot.js: head, a line feed, the page script, two line feeds, tail.
file(READ "${UI_DIR}/boot/head.js" head)
file(READ "${UI_DIR}/boot/tail.js" tail)
string(REGEX REPLACE "\n$" "" head "${head}")
vl_fill_versions(head)
vl_fill_versions(tail)
file(WRITE "${OUT_DIR}/boot.js" "${head}\n${page}\n\n${tail}")

# The page and its style sheet, versions filled in; the font as it is.
foreach(name index.html styles.css)
  file(READ "${UI_DIR}/${name}" text)
  vl_fill_versions(text)
  file(WRITE "${OUT_DIR}/${name}" "${text}")
endforeach()
file(COPY_FILE "${UI_DIR}/fonts/archivo-var-latin.woff2" "${OUT_DIR}/fonts/archivo-var-latin.woff2" ONLY_IF_DIFFERENT)

# The embedded assets.
set(entries "")
set(arrays "")
set(i 0)
foreach(pair "index.html|text/html; charset=utf-8" "styles.css|text/css; charset=utf-8"
             "fonts/archivo-var-latin.woff2|font/woff2" "boot.js|text/javascript; charset=utf-8")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 rel)
  list(GET pair 1 mime)
  file(READ "${OUT_DIR}/${rel}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "static const unsigned char asset_${i}[] = {${bytes}0x00};\n")
  string(APPEND entries "    {\"/${rel}\", asset_${i}, ${size}, \"${mime}\"},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${GEN_CPP}.tmp" "// Generated from ui/ by cmake/build_ui.cmake. Do not edit.
#include \"platform/ui_assets.h\"

#include <cstring>

namespace vl::assets {
namespace {
${arrays}
const Asset kAssets[] = {
${entries}};
}  // namespace

const Asset* find_asset(std::string_view path) {
  for (const Asset& a : kAssets) {
    if (path == a.path) return &a;
  }
  return nullptr;
}

std::string_view boot_script() {
  const Asset* a = find_asset(\"/boot.js\");
  return std::string_view(reinterpret_cast<const char*>(a->data), a->size);
}

}  // namespace vl::assets
")
file(COPY_FILE "${GEN_CPP}.tmp" "${GEN_CPP}" ONLY_IF_DIFFERENT)
file(REMOVE "${GEN_CPP}.tmp")
