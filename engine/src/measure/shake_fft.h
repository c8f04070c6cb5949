#pragma once
// Two-dimensional discrete Fourier transforms and phase correlation for the shake measurement.
//
// The transform is a mixed-radix decimation in time: even lengths split in two, odd lengths
// divisible by 3 split in three, any other odd length (above 1) is summed directly. The
// arithmetic of every output value is fixed (which products, sums and differences, in which
// order), so results are the same bit for bit however the work is scheduled; the fast paths
// here only run many independent lines side by side.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vl {

// 64-byte aligned array of doubles, allocated once.
class DoubleBuffer {
 public:
  DoubleBuffer() = default;
  explicit DoubleBuffer(size_t count);
  double* data() { return data_.get(); }
  const double* data() const { return data_.get(); }
  size_t size() const { return size_; }
  double& operator[](size_t i) { return data_[i]; }
  double operator[](size_t i) const { return data_[i]; }

 private:
  struct Free {
    void operator()(double* p) const;
  };
  std::unique_ptr<double[], Free> data_;
  size_t size_ = 0;
};

// One axis of a plan: the twiddle table (cos θ, sin θ), θ = −2π·j/n for j = 0..n−1, and the
// decomposition of the recursive transform into a reordering, leaf transforms and stages.
struct FftAxis {
  size_t n = 0;
  std::vector<double> cos_table, sin_table;
  size_t leaf = 1;                  // size of the leaf transforms (1: plain copy)
  std::vector<uint32_t> order;      // input index of every position before the stages
  std::vector<uint32_t> position;   // the inverse: position of every input index
  struct Stage {
    size_t n = 0;                   // block length of this stage
    unsigned radix = 2;             // 2 or 3
    std::vector<double> w1r, w1i;   // twiddle[s·k] for k < n/radix (s = axis n / block n)
    std::vector<double> w2r, w2i;   // twiddle[2·s·k] (radix 3 only)
  };
  std::vector<Stage> stages;        // innermost (shortest) first
  std::vector<double> leaf_cos, leaf_sin;  // twiddle[s·((j·k) mod leaf)], row k, column j
};

struct FftPasses;

// Plans for a w × r image: rows of length w, columns of length r.
struct FftPlan {
  size_t w = 0, r = 0;
  FftAxis row, col;
};

FftPlan make_fft_plan(size_t w, size_t r);

// sqrt(hann_r(y) · hann_w(x)), row-major, hann_n(i) = (1 − cos(2π·i/(n−1)))/2.
std::vector<double> sqrt_hann_window(size_t w, size_t r);

// Row-major complex image, real and imaginary parts apart.
struct ComplexImage {
  std::vector<double> re, im;
};

// Transforms every row, then every column, in place.
void fft_2d(ComplexImage& image, const FftPlan& plan);

// Element by element: C = A·conj(B), u = hypot(C); out = (C.re/u, −(C.im/u)), or (0, −0) for
// u = 0 (the cross-power of phase correlation, imaginary parts already negated for the
// inverse transform).
void normalised_cross_power(const double* a_re, const double* a_im, const double* b_re,
                            const double* b_im, double* out_re, double* out_im, size_t n);

struct PhaseShift {
  double dx = 0, dy = 0, confidence = 0;
};

// Shift of q against p (w × r real images, row-major) by phase correlation, in pixels of the
// images: positive dx when the content moved right, positive dy when it moved down.
PhaseShift phase_correlate(const std::vector<double>& p, const std::vector<double>& q,
                           const std::vector<double>& window, const FftPlan& plan);

// Phase correlation with every table and buffer made once. The spectrum of a frame is kept
// by the caller and reused as the earlier frame of the next pair.
class PhaseCorrelator {
 public:
  PhaseCorrelator(size_t w, size_t r);
  // With a window of its own (w·r values, row-major).
  PhaseCorrelator(size_t w, size_t r, std::vector<double> window);
  size_t w() const { return plan_.w; }
  size_t r() const { return plan_.r; }
  // Values of one spectrum: w·r real parts followed by w·r imaginary parts.
  size_t spectrum_size() const { return 2 * plan_.w * plan_.r; }
  // Spectrum of (image · window, 0) for the w × r block at `image` in a row-major picture
  // whose rows are `stride` values apart.
  void forward(const double* image, size_t stride, double* spectrum);
  // Correlates two spectra made by forward(): a from the earlier frame, b from the later.
  PhaseShift correlate(const double* a, const double* b);
  const FftPlan& plan() const { return plan_; }

 private:
  struct FftPasses make_passes();
  FftPlan plan_;
  std::vector<double> window_;
  size_t row_lanes_, col_lanes_;
  DoubleBuffer scratch_re_, scratch_im_, leaf_re_, leaf_im_;
  DoubleBuffer row_re_, row_im_;      // one input row of the row pass
  DoubleBuffer line_re_, line_im_;    // the rows of one row-pass batch, reordered
  DoubleBuffer mid_re_, mid_im_;      // after the row pass
  DoubleBuffer surface_;           // real parts of the correlation surface
};

}  // namespace vl
