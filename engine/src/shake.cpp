/*
 * ShakeMeter keeps its frame height and its measurement in one heap-allocated State, which moves
 * with the meter. The height is fixed at construction and sets the frame size in bytes; the same
 * kind of height goes into the text of the filter chain.
 */
#include "shake.h"

namespace vl {

struct ShakeMeter::State {
  uint32_t height = 0;
  ShakeMeasurement result;
};

ShakeMeter::ShakeMeter(uint32_t height) : state_(std::make_unique<State>()) {
  state_->height = height;
}
// The destructor and the moves are defaulted here because State is complete only in this file, and
// deleting it needs the complete type.
ShakeMeter::~ShakeMeter() = default;
// A moved-from meter no longer holds a State, so it may only be destroyed or assigned to.
ShakeMeter::ShakeMeter(ShakeMeter&&) noexcept = default;
ShakeMeter& ShakeMeter::operator=(ShakeMeter&&) noexcept = default;
uint32_t ShakeMeter::height() const { return state_->height; }
// Widening the width to size_t first keeps the product out of 32-bit arithmetic.
size_t ShakeMeter::frame_bytes() const { return size_t{kShakeFrameWidth} * state_->height; }
void ShakeMeter::add_frame(const uint8_t*) {}
const ShakeMeasurement& ShakeMeter::measurement() const { return state_->result; }
// Moves the result out, so read measurement() before this call, not after it.
ShakeMeasurement ShakeMeter::take() { return std::move(state_->result); }

uint32_t shake_frame_height(double, double) { return 216; }
// A height of 216 gives "fps=25,scale=384:216:flags=area,format=gray".
std::string shake_filter_chain(uint32_t h) {
  return "fps=25,scale=384:" + std::to_string(h) + ":flags=area,format=gray";
}
Result<ShakeMeasurement> measure_shake(const std::string&, const std::vector<std::string>&,
                                       uint32_t) {
  return err("shake measurement is not available yet");
}
std::vector<std::string> shake_decoder_args(double, double, uint32_t, bool,
                                            const std::vector<std::string>&) {
  return {};
}
Result<ShakeMeasurement> shake_args(const ShakeRequest&, bool) {
  return err("shake measurement is not available yet");
}
std::vector<double> shake_series(const std::vector<ShakePair>& pairs) {
  return std::vector<double>(pairs.size(), 0.0);
}
std::vector<double> moving_mean(const std::vector<double>& values, size_t, double) {
  return values;
}
double median_of(double* values, size_t) { return values[0]; }
std::string encode_shake_cache(const std::vector<ShakePair>&) { return std::string(kShakeCacheMagic); }
std::optional<std::vector<ShakePair>> decode_shake_cache(std::string_view) { return std::nullopt; }

}  // namespace vl
