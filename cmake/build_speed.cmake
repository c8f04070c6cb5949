# What keeps a fresh build short. Most of a translation unit's time went to the same library
# headers (nlohmann/json, fmt, GoogleTest, the standard library) and to the templates they bring,
# compiled again for every file:
#
# - Precompiled headers: each target parses those headers once (`vl_precompile`). Only outside
#   headers go in, never the project's own, so a file still names what it uses of the project.
#   -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without them (each file then compiles on its own
#   includes, which is how to check that a file includes what it uses).
# - Unity batches: the engine, the core and the test sources compile up to 16 files of one folder
#   at a time, as one translation unit (`vl_unity_batches`), so the templates they share are
#   instantiated and compiled once per batch (on two cores, 16 files a batch built sooner than 8).
#   A batch is made from the folder's files in name order, so a new file joins its folder's
#   batches by itself. Files of one batch share one unnamed namespace: a helper there needs a
#   name no other file of the folder uses (or it moves to a shared header, or to tests/support,
#   when it is the same helper), and a type of the unnamed namespace is no member of a type
#   outside it. -DCMAKE_UNITY_BUILD=OFF builds the files one by one, to check that each compiles
#   on its own.

set(VL_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstdio> <cstdlib> <cstring>
  <functional> <limits> <map> <memory> <mutex> <optional> <set> <string> <string_view>
  <thread> <utility> <vector>)
set(VL_PCH_CORE ${VL_PCH_STD} <fmt/core.h> <fmt/format.h> <nlohmann/json.hpp>)
set(VL_PCH_TESTS ${VL_PCH_CORE} <filesystem> <gtest/gtest.h>)

function(vl_precompile target)
  target_precompile_headers(${target} PRIVATE ${ARGN})
endfunction()

# Puts the target's sources into unity batches of at most `batch_size` files, each batch within
# one folder and the folder's files spread evenly over its batches.
function(vl_unity_batches target batch_size)
  if(DEFINED CMAKE_UNITY_BUILD AND NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(folders)
  foreach(src IN LISTS sources)
    get_filename_component(dir ${src} DIRECTORY)
    list(APPEND folders ${dir})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(dir IN LISTS folders)
    set(in_dir)
    foreach(src IN LISTS sources)
      get_filename_component(src_dir ${src} DIRECTORY)
      if(src_dir STREQUAL dir)
        list(APPEND in_dir ${src})
      endif()
    endforeach()
    list(SORT in_dir)
    list(LENGTH in_dir count)
    math(EXPR batches "(${count} + ${batch_size} - 1) / ${batch_size}")
    math(EXPR per_batch "(${count} + ${batches} - 1) / ${batches}")
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    string(MAKE_C_IDENTIFIER "${rel}" group)
    set(index 0)
    foreach(src IN LISTS in_dir)
      math(EXPR batch "${index} / ${per_batch}")
      set_source_files_properties(${src} PROPERTIES UNITY_GROUP "${group}_${batch}")
      math(EXPR index "${index} + 1")
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
