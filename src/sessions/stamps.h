#pragma once
// Texts that job logs and engine command lines share: rates and times.
#include <cstdint>
#include <string>

namespace vl {

// "24000/1001", "30000/1001" or "60000/1001" for the NTSC rates, else the integer rate ("25").
std::string frame_rate_text(uint32_t numerator, uint32_t denominator);

// The current time as RFC 3339 text in UTC with milliseconds ("2026-12-17T07:31:37.123Z").
std::string rfc3339_now();

}  // namespace vl
