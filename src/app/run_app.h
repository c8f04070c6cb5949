#pragma once

namespace vl {

// The desktop application. Does not return: the process ends inside it.
[[noreturn]] void run_app();

}  // namespace vl
