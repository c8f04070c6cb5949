#pragma once
// The loaded job's originals records and decisions (filled in by the originals subsystem).

namespace vl {

struct OriginalsStore {};

}  // namespace vl
