#include "measure/shake_fft.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

// The hot kernels are built twice, for AVX2 and for the baseline; the processor picks one at
// load time. Neither build fuses multiplications and additions, so both give the same bits.
#define VL_SIMD_CLONES __attribute__((target_clones("avx2", "default")))

namespace vl {

namespace {

typedef double Vec4 __attribute__((vector_size(32)));
typedef long long Mask4 __attribute__((vector_size(32)));
constexpr size_t kVec = 4;

// Lanes of the row pass (rows transformed side by side) and of the column pass.
constexpr size_t kRowLanes = 8;
constexpr size_t kColLanes = 32;

size_t round_up(size_t n, size_t m) { return (n + m - 1) / m * m; }

// Records the recursive decomposition: where every input element lands before the stages.
void build_order(FftAxis& axis, size_t offset, size_t stride, size_t n, size_t out) {
  if (n == 1 || (n % 2 != 0 && n % 3 != 0)) {
    for (size_t j = 0; j < n; ++j) axis.order[out + j] = static_cast<uint32_t>(offset + j * stride);
    return;
  }
  if (n % 2 == 0) {
    build_order(axis, offset, stride * 2, n / 2, out);
    build_order(axis, offset + stride, stride * 2, n / 2, out + n / 2);
    return;
  }
  for (size_t i = 0; i < 3; ++i) build_order(axis, offset + i * stride, stride * 3, n / 3, out + i * (n / 3));
}

FftAxis make_axis(size_t n) {
  FftAxis axis;
  axis.n = n;
  axis.cos_table.resize(n);
  axis.sin_table.resize(n);
  for (size_t j = 0; j < n; ++j) {
    double theta = -2.0 * M_PI * static_cast<double>(j) / static_cast<double>(n);
    axis.cos_table[j] = std::cos(theta);
    axis.sin_table[j] = std::sin(theta);
  }
  if (n == 0) return axis;
  axis.order.resize(n);
  build_order(axis, 0, 1, n, 0);
  axis.position.resize(n);
  for (size_t j = 0; j < n; ++j) axis.position[axis.order[j]] = static_cast<uint32_t>(j);
  // Stages from the top of the recursion down, then reversed.
  size_t m = n;
  std::vector<std::pair<size_t, unsigned>> levels;
  while (m > 1 && (m % 2 == 0 || m % 3 == 0)) {
    unsigned radix = m % 2 == 0 ? 2 : 3;
    levels.emplace_back(m, radix);
    m /= radix;
  }
  axis.leaf = m;
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    FftAxis::Stage st;
    st.n = it->first;
    st.radix = it->second;
    size_t s = n / st.n;
    size_t count = st.n / st.radix;
    st.w1r.resize(count);
    st.w1i.resize(count);
    for (size_t k = 0; k < count; ++k) {
      st.w1r[k] = axis.cos_table[s * k];
      st.w1i[k] = axis.sin_table[s * k];
    }
    if (st.radix == 3) {
      st.w2r.resize(count);
      st.w2i.resize(count);
      for (size_t k = 0; k < count; ++k) {
        st.w2r[k] = axis.cos_table[2 * s * k];
        st.w2i[k] = axis.sin_table[2 * s * k];
      }
    }
    axis.stages.push_back(std::move(st));
  }
  if (axis.leaf > 1) {
    size_t L = axis.leaf;
    size_t s = n / L;
    axis.leaf_cos.resize(L * L);
    axis.leaf_sin.resize(L * L);
    for (size_t k = 0; k < L; ++k) {
      for (size_t j = 0; j < L; ++j) {
        axis.leaf_cos[k * L + j] = axis.cos_table[s * ((j * k) % L)];
        axis.leaf_sin[k * L + j] = axis.sin_table[s * ((j * k) % L)];
      }
    }
  }
  return axis;
}

inline Vec4* vec(double* p) { return reinterpret_cast<Vec4*>(p); }

// Direct transforms of the leaf blocks: out[k] = Σ_j in[j] · twiddle[s·((j·k) mod L)].
VL_SIMD_CLONES void leaf_transforms(const FftAxis& axis, double* re, double* im, size_t lanes,
                                    double* tre, double* tim) {
  const size_t L = axis.leaf;
  const size_t nv = lanes / kVec;
  for (size_t base = 0; base < axis.n; base += L) {
    for (size_t k = 0; k < L; ++k) {
      Vec4* acc_r = vec(tre + k * lanes);
      Vec4* acc_i = vec(tim + k * lanes);
      for (size_t v = 0; v < nv; ++v) acc_r[v] = acc_i[v] = Vec4{0, 0, 0, 0};
      for (size_t j = 0; j < L; ++j) {
        const double c = axis.leaf_cos[k * L + j];
        const double s = axis.leaf_sin[k * L + j];
        const Vec4* xr = vec(re + (base + j) * lanes);
        const Vec4* xi = vec(im + (base + j) * lanes);
        for (size_t v = 0; v < nv; ++v) {
          acc_r[v] = acc_r[v] + (xr[v] * c - xi[v] * s);
          acc_i[v] = acc_i[v] + (xr[v] * s + xi[v] * c);
        }
      }
    }
    std::memcpy(re + base * lanes, tre, L * lanes * sizeof(double));
    std::memcpy(im + base * lanes, tim, L * lanes * sizeof(double));
  }
}

VL_SIMD_CLONES void radix2_stage(const FftAxis::Stage& st, size_t total, double* re, double* im,
                                 size_t lanes) {
  const size_t half = st.n / 2;
  const size_t nv = lanes / kVec;
  for (size_t base = 0; base < total; base += st.n) {
    for (size_t k = 0; k < half; ++k) {
      const double wr = st.w1r[k], wi = st.w1i[k];
      Vec4* ar = vec(re + (base + k) * lanes);
      Vec4* ai = vec(im + (base + k) * lanes);
      Vec4* br = vec(re + (base + k + half) * lanes);
      Vec4* bi = vec(im + (base + k + half) * lanes);
      for (size_t v = 0; v < nv; ++v) {
        const Vec4 xr = br[v], xi = bi[v];
        const Vec4 tr = wr * xr - wi * xi;
        const Vec4 ti = wr * xi + wi * xr;
        const Vec4 pr = ar[v], pi = ai[v];
        br[v] = pr - tr;
        bi[v] = pi - ti;
        ar[v] = pr + tr;
        ai[v] = pi + ti;
      }
    }
  }
}

VL_SIMD_CLONES void radix3_stage(const FftAxis::Stage& st, const FftAxis& axis, double* re,
                                 double* im, size_t lanes) {
  const size_t third = st.n / 3;
  const size_t nv = lanes / kVec;
  const double w1r = axis.cos_table[axis.n / 3], w1i = axis.sin_table[axis.n / 3];
  const double w2r = axis.cos_table[2 * axis.n / 3], w2i = axis.sin_table[2 * axis.n / 3];
  for (size_t base = 0; base < axis.n; base += st.n) {
    for (size_t k = 0; k < third; ++k) {
      const double t1r = st.w1r[k], t1i = st.w1i[k];
      const double t2r = st.w2r[k], t2i = st.w2i[k];
      Vec4* ar = vec(re + (base + k) * lanes);
      Vec4* ai = vec(im + (base + k) * lanes);
      Vec4* br = vec(re + (base + k + third) * lanes);
      Vec4* bi = vec(im + (base + k + third) * lanes);
      Vec4* cr = vec(re + (base + k + 2 * third) * lanes);
      Vec4* ci = vec(im + (base + k + 2 * third) * lanes);
      for (size_t v = 0; v < nv; ++v) {
        const Vec4 a_r = ar[v], a_i = ai[v];
        const Vec4 b_r = t1r * br[v] - t1i * bi[v];
        const Vec4 b_i = t1r * bi[v] + t1i * br[v];
        const Vec4 c_r = t2r * cr[v] - t2i * ci[v];
        const Vec4 c_i = t2r * ci[v] + t2i * cr[v];
        ar[v] = (a_r + b_r) + c_r;
        ai[v] = (a_i + b_i) + c_i;
        br[v] = (a_r + (w1r * b_r - w1i * b_i)) + (w2r * c_r - w2i * c_i);
        bi[v] = (a_i + (w1r * b_i + w1i * b_r)) + (w2r * c_i + w2i * c_r);
        cr[v] = (a_r + (w2r * b_r - w2i * b_i)) + (w1r * c_r - w1i * c_i);
        ci[v] = (a_i + (w2r * b_i + w2i * b_r)) + (w1r * c_i + w1i * c_r);
      }
    }
  }
}

// Transforms `lanes` lines side by side; element j of lane b sits at j·lanes + b and the
// elements are already in the axis order.
// Two consecutive halving stages (block lengths n and 2n) in one sweep: every value is loaded
// once, goes through the first stage's butterfly and then the second's, with exactly the
// arithmetic of the two separate stages.
VL_SIMD_CLONES void radix2_pair(const FftAxis::Stage& inner, const FftAxis::Stage& outer, size_t total,
                                double* re, double* im, size_t lanes) {
  const size_t q = inner.n / 2;  // quarter of the outer block
  const size_t nv = lanes / kVec;
  for (size_t base = 0; base < total; base += outer.n) {
    for (size_t k = 0; k < q; ++k) {
      const double ir = inner.w1r[k], ii = inner.w1i[k];
      const double o0r = outer.w1r[k], o0i = outer.w1i[k];
      const double o1r = outer.w1r[k + q], o1i = outer.w1i[k + q];
      Vec4* r0 = vec(re + (base + k) * lanes);
      Vec4* i0 = vec(im + (base + k) * lanes);
      Vec4* r1 = vec(re + (base + k + q) * lanes);
      Vec4* i1 = vec(im + (base + k + q) * lanes);
      Vec4* r2 = vec(re + (base + k + 2 * q) * lanes);
      Vec4* i2 = vec(im + (base + k + 2 * q) * lanes);
      Vec4* r3 = vec(re + (base + k + 3 * q) * lanes);
      Vec4* i3 = vec(im + (base + k + 3 * q) * lanes);
      for (size_t v = 0; v < nv; ++v) {
        // Inner stage: (0, 1) and (2, 3) with the inner twiddle.
        Vec4 tr = ir * r1[v] - ii * i1[v];
        Vec4 ti = ir * i1[v] + ii * r1[v];
        const Vec4 a1r = r0[v] - tr, a1i = i0[v] - ti;
        const Vec4 a0r = r0[v] + tr, a0i = i0[v] + ti;
        tr = ir * r3[v] - ii * i3[v];
        ti = ir * i3[v] + ii * r3[v];
        const Vec4 a3r = r2[v] - tr, a3i = i2[v] - ti;
        const Vec4 a2r = r2[v] + tr, a2i = i2[v] + ti;
        // Outer stage: (0, 2) with twiddle k and (1, 3) with twiddle k + q.
        tr = o0r * a2r - o0i * a2i;
        ti = o0r * a2i + o0i * a2r;
        r2[v] = a0r - tr;
        i2[v] = a0i - ti;
        r0[v] = a0r + tr;
        i0[v] = a0i + ti;
        tr = o1r * a3r - o1i * a3i;
        ti = o1r * a3i + o1i * a3r;
        r3[v] = a1r - tr;
        i3[v] = a1i - ti;
        r1[v] = a1r + tr;
        i1[v] = a1i + ti;
      }
    }
  }
}

void transform_lanes(const FftAxis& axis, double* re, double* im, size_t lanes, double* tre,
                     double* tim) {
  if (axis.leaf > 1) leaf_transforms(axis, re, im, lanes, tre, tim);
  const auto& stages = axis.stages;
  for (size_t i = 0; i < stages.size(); ++i) {
    if (stages[i].radix == 3) {
      radix3_stage(stages[i], axis, re, im, lanes);
    } else if (i + 1 < stages.size() && stages[i + 1].radix == 2) {
      radix2_pair(stages[i], stages[i + 1], axis.n, re, im, lanes);
      ++i;
    } else {
      radix2_stage(stages[i], axis.n, re, im, lanes);
    }
  }
}

}  // namespace

DoubleBuffer::DoubleBuffer(size_t count) : size_(count) {
  size_t bytes = round_up(std::max<size_t>(count, 1) * sizeof(double), 64);
  void* p = std::aligned_alloc(64, bytes);
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, bytes);
  data_.reset(static_cast<double*>(p));
}

void DoubleBuffer::Free::operator()(double* p) const { std::free(p); }

FftPlan make_fft_plan(size_t w, size_t r) {
  FftPlan plan;
  plan.w = w;
  plan.r = r;
  plan.row = make_axis(w);
  plan.col = make_axis(r);
  return plan;
}

std::vector<double> sqrt_hann_window(size_t w, size_t r) {
  auto hann = [](size_t n) {
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) {
      v[i] = (1.0 - std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1))) / 2.0;
    }
    return v;
  };
  std::vector<double> hx = hann(w), hy = hann(r);
  std::vector<double> out(w * r);
  for (size_t y = 0; y < r; ++y) {
    for (size_t x = 0; x < w; ++x) out[y * w + x] = std::sqrt(hy[y] * hx[x]);
  }
  return out;
}

namespace {

// dst[c · dst_stride + r] = src[r · src_stride + c] for r < rows, c < cols.
VL_SIMD_CLONES void transpose(const double* src, size_t src_stride, double* dst, size_t dst_stride,
                              size_t rows, size_t cols) {
  if (rows % 4 != 0 || cols % 4 != 0) {
    for (size_t r = 0; r < rows; ++r) {
      for (size_t c = 0; c < cols; ++c) dst[c * dst_stride + r] = src[r * src_stride + c];
    }
    return;
  }
  for (size_t r0 = 0; r0 < rows; r0 += 4) {
    for (size_t c0 = 0; c0 < cols; c0 += 4) {
      Vec4 a0, a1, a2, a3;
      std::memcpy(&a0, src + (r0 + 0) * src_stride + c0, sizeof a0);
      std::memcpy(&a1, src + (r0 + 1) * src_stride + c0, sizeof a1);
      std::memcpy(&a2, src + (r0 + 2) * src_stride + c0, sizeof a2);
      std::memcpy(&a3, src + (r0 + 3) * src_stride + c0, sizeof a3);
      const Vec4 t0 = __builtin_shufflevector(a0, a1, 0, 4, 2, 6);
      const Vec4 t1 = __builtin_shufflevector(a0, a1, 1, 5, 3, 7);
      const Vec4 t2 = __builtin_shufflevector(a2, a3, 0, 4, 2, 6);
      const Vec4 t3 = __builtin_shufflevector(a2, a3, 1, 5, 3, 7);
      const Vec4 c0v = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
      const Vec4 c1v = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
      const Vec4 c2v = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
      const Vec4 c3v = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
      std::memcpy(dst + (c0 + 0) * dst_stride + r0, &c0v, sizeof c0v);
      std::memcpy(dst + (c0 + 1) * dst_stride + r0, &c1v, sizeof c1v);
      std::memcpy(dst + (c0 + 2) * dst_stride + r0, &c2v, sizeof c2v);
      std::memcpy(dst + (c0 + 3) * dst_stride + r0, &c3v, sizeof c3v);
    }
  }
}

// Copies `valid` values of the rows order[0..r) of a picture (rows w apart, from the strip's
// first column) into lanes of the scratch; the lanes beyond are zero.
VL_SIMD_CLONES void gather_strip(const double* src, size_t w, const uint32_t* order, size_t r,
                                 double* dst, size_t lanes, size_t valid) {
  for (size_t j = 0; j < r; ++j) {
    const double* from = src + order[j] * w;
    double* to = dst + j * lanes;
    size_t b = 0;
    for (; b + 4 <= valid; b += 4) {
      Vec4 v;
      std::memcpy(&v, from + b, sizeof v);
      std::memcpy(to + b, &v, sizeof v);
    }
    for (; b < valid; ++b) to[b] = from[b];
    for (; b < lanes; ++b) to[b] = 0.0;
  }
}

// The reverse: lanes of row j go to row j of the output; a divisor other than 0 divides them.
VL_SIMD_CLONES void scatter_strip(const double* src, size_t lanes, double* dst, size_t w, size_t r,
                                  size_t valid, double divisor) {
  for (size_t j = 0; j < r; ++j) {
    const double* from = src + j * lanes;
    double* to = dst + j * w;
    size_t b = 0;
    if (divisor != 0) {
      for (; b + 4 <= valid; b += 4) {
        Vec4 v;
        std::memcpy(&v, from + b, sizeof v);
        v = v / divisor;
        std::memcpy(to + b, &v, sizeof v);
      }
      for (; b < valid; ++b) to[b] = from[b] / divisor;
    } else {
      for (; b + 4 <= valid; b += 4) {
        Vec4 v;
        std::memcpy(&v, from + b, sizeof v);
        std::memcpy(to + b, &v, sizeof v);
      }
      for (; b < valid; ++b) to[b] = from[b];
    }
  }
}

}  // namespace

// A row pass and a column pass over a w × r image. The row pass reads the caller's input and
// leaves its result in `mid`; the column pass reads `mid` and writes the caller's output.
struct FftPasses {
  const FftPlan& plan;
  double* sre;
  double* sim;
  double* tre;
  double* tim;
  double* mid_re;
  double* mid_im;
  double* row_re;   // one produced row (w values)
  double* row_im;
  double* line_re;  // row_lanes reordered rows (row_lanes · w values)
  double* line_im;
  size_t row_lanes;
  size_t col_lanes;

  // produce(y, re, im) writes row y of the input (w values each) into the two row buffers;
  // for a real input (`real_input`) it leaves the imaginary buffer alone.
  template <class Produce>
  void rows(Produce&& produce, bool real_input = false) {
    const size_t w = plan.w, r = plan.r, L = row_lanes;
    const uint32_t* order = plan.row.order.data();
    for (size_t y0 = 0; y0 < r; y0 += L) {
      const size_t valid = std::min(L, r - y0);
      for (size_t b = 0; b < valid; ++b) {
        produce(y0 + b, row_re, row_im);
        double* lr = line_re + b * w;
        double* li = line_im + b * w;
        for (size_t j = 0; j < w; ++j) lr[j] = row_re[order[j]];
        if (!real_input) {
          for (size_t j = 0; j < w; ++j) li[j] = row_im[order[j]];
        }
      }
      std::fill(line_re + valid * w, line_re + L * w, 0.0);
      transpose(line_re, w, sre, L, L, w);
      if (real_input) {
        std::fill(sim, sim + w * L, 0.0);
      } else {
        std::fill(line_im + valid * w, line_im + L * w, 0.0);
        transpose(line_im, w, sim, L, L, w);
      }
      transform_lanes(plan.row, sre, sim, L, tre, tim);
      transpose(sre, L, mid_re + y0 * w, w, w, valid);
      transpose(sim, L, mid_im + y0 * w, w, w, valid);
    }
  }

  // Output rows w values apart. Without `out_im` the imaginary parts are dropped; a divisor
  // other than 0 divides the real parts.
  void cols(double* out_re, double* out_im, double divisor) {
    const size_t w = plan.w, r = plan.r, L = col_lanes;
    const uint32_t* order = plan.col.order.data();
    for (size_t x0 = 0; x0 < w; x0 += L) {
      const size_t valid = std::min(L, w - x0);
      gather_strip(mid_re + x0, w, order, r, sre, L, valid);
      gather_strip(mid_im + x0, w, order, r, sim, L, valid);
      transform_lanes(plan.col, sre, sim, L, tre, tim);
      scatter_strip(sre, L, out_re + x0, w, r, valid, divisor);
      if (out_im != nullptr) scatter_strip(sim, L, out_im + x0, w, r, valid, 0.0);
    }
  }
};

namespace {

size_t col_lanes_for(size_t w) { return std::min(kColLanes, round_up(std::max<size_t>(w, 1), kVec)); }

size_t scratch_size(const FftPlan& plan, size_t row_lanes, size_t col_lanes) {
  return std::max({plan.w * row_lanes, plan.r * col_lanes, size_t{1}});
}

size_t leaf_scratch_size(const FftPlan& plan, size_t row_lanes, size_t col_lanes) {
  return std::max({plan.row.leaf * row_lanes, plan.col.leaf * col_lanes, size_t{1}});
}

// Centred-order peak search and the sub-pixel centre of mass around it.
PhaseShift locate_peak(const double* surface, size_t w, size_t r) {
  double best = -std::numeric_limits<double>::infinity();
  size_t kbest = 0, lbest = 0;
  const size_t hw = w / 2, hr = r / 2;
  for (size_t k = 0; k < r; ++k) {
    const double* row = surface + ((hr + k) % r) * w;
    for (size_t l = 0; l < w - hw; ++l) {
      if (row[hw + l] > best) {
        best = row[hw + l];
        kbest = k;
        lbest = l;
      }
    }
    for (size_t l = w - hw; l < w; ++l) {
      if (row[l - (w - hw)] > best) {
        best = row[l - (w - hw)];
        kbest = k;
        lbest = l;
      }
    }
  }
  const size_t k_lo = kbest >= 2 ? kbest - 2 : 0, k_hi = std::min(kbest + 2, r - 1);
  const size_t l_lo = lbest >= 2 ? lbest - 2 : 0, l_hi = std::min(lbest + 2, w - 1);
  double s = 0, sx = 0, sy = 0;
  for (size_t k = k_lo; k <= k_hi; ++k) {
    const double* row = surface + ((hr + k) % r) * w;
    for (size_t l = l_lo; l <= l_hi; ++l) {
      const double v = row[(hw + l) % w];
      s += v;
      sx += v * static_cast<double>(l);
      sy += v * static_cast<double>(k);
    }
  }
  constexpr double kTiny = 2.220446049250313e-16;
  PhaseShift out;
  out.dx = static_cast<double>(w) / 2.0 - sx / (s + kTiny);
  out.dy = static_cast<double>(r) / 2.0 - sy / (s + kTiny);
  out.confidence = s;
  return out;
}

// Normalised cross-power element with the imaginary part negated for the inverse transform.
inline void cross_power(double are, double aim, double bre, double bim, double& ore, double& oim) {
  const double re = are * bre + aim * bim;
  const double im = aim * bre - are * bim;
  const double u = std::hypot(re, im);
  if (u > 0) {
    ore = re / u;
    oim = -(im / u);
  } else {
    ore = 0.0;
    oim = -0.0;
  }
}


// hypot for four pairs whose larger magnitude is at most 2^511 and whose smaller one is at
// least 2^-459: the C library's own steps for that range (a square root corrected by one
// Newton step on the rounding error), without the scaling its other ranges need. Lanes outside
// the range are reported in `outside` and must be computed by std::hypot.
// (Inlined into each build of its caller; vectors travel by reference.)
__attribute__((always_inline)) inline void hypot_mid_range(const Vec4& x, const Vec4& y, Vec4& result,
                                                           Mask4& outside) {
  const Mask4 abs_bits = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL, 0x7fffffffffffffffLL,
                          0x7fffffffffffffffLL};
  const Vec4 fx = (Vec4)((Mask4)x & abs_bits);
  const Vec4 fy = (Vec4)((Mask4)y & abs_bits);
  const Mask4 swap = fx < fy;
  const Vec4 ax = swap ? fy : fx;
  const Vec4 ay = swap ? fx : fy;
  const double large = 0x1p+511, tiny = 0x1p-459, eps = 0x1p-54;
  outside = !((ax <= large) & (ay >= tiny));
  const Vec4 sum = ax * ax + ay * ay;
  // Correctly rounded square roots, two lanes at a time.
  const __m128d lo = _mm_sqrt_pd(__m128d{sum[0], sum[1]});
  const __m128d hi = _mm_sqrt_pd(__m128d{sum[2], sum[3]});
  const Vec4 h = {lo[0], lo[1], hi[0], hi[1]};
  const Vec4 two_ay = ay + ay;
  // h <= 2·ay
  const Vec4 d1 = h - ay;
  const Vec4 t1a = ((d1 + d1) - ax) * ax;
  const Vec4 t2a = (d1 - ((ax - ay) + (ax - ay))) * d1;
  // h > 2·ay
  const Vec4 d2 = h - ax;
  const Vec4 t1b = (d2 + d2) * (ax - two_ay);
  const Vec4 t2b = (4.0 * d2 - ay) * ay + d2 * d2;
  const Mask4 near = two_ay >= h;
  const Vec4 t = near ? (t1a + t2a) : (t1b + t2b);
  const Vec4 corrected = h - t / (h + h);
  // A much smaller second value only rounds the first.
  result = (ax * eps >= ay) ? ax + ay : corrected;
}

// Cross-power of n elements: out = (re/u, −(im/u)) with u = hypot(re, im), (0, −0) for u = 0.
VL_SIMD_CLONES void cross_power_block(const double* are, const double* aim, const double* bre,
                                      const double* bim, double* ore, double* oim, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    Vec4 ar, ai, br, bi;
    std::memcpy(&ar, are + i, sizeof ar);
    std::memcpy(&ai, aim + i, sizeof ai);
    std::memcpy(&br, bre + i, sizeof br);
    std::memcpy(&bi, bim + i, sizeof bi);
    const Vec4 re = ar * br + ai * bi;
    const Vec4 im = ai * br - ar * bi;
    Mask4 outside;
    Vec4 u;
    hypot_mid_range(re, im, u, outside);
    if ((outside[0] | outside[1] | outside[2] | outside[3]) != 0) {
      for (size_t k = i; k < i + 4; ++k) cross_power(are[k], aim[k], bre[k], bim[k], ore[k], oim[k]);
      continue;
    }
    const Vec4 qr = re / u;
    const Vec4 qi = -(im / u);
    std::memcpy(ore + i, &qr, sizeof qr);
    std::memcpy(oim + i, &qi, sizeof qi);
  }
  for (; i < n; ++i) cross_power(are[i], aim[i], bre[i], bim[i], ore[i], oim[i]);
}

// out[i] = a[i] · b[i]
VL_SIMD_CLONES void multiply_block(const double* a, const double* b, double* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

}  // namespace

void normalised_cross_power(const double* a_re, const double* a_im, const double* b_re,
                            const double* b_im, double* out_re, double* out_im, size_t n) {
  cross_power_block(a_re, a_im, b_re, b_im, out_re, out_im, n);
}

void fft_2d(ComplexImage& image, const FftPlan& plan) {
  const size_t rl = kRowLanes, cl = col_lanes_for(plan.w);
  DoubleBuffer sre(scratch_size(plan, rl, cl)), sim(scratch_size(plan, rl, cl));
  DoubleBuffer tre(leaf_scratch_size(plan, rl, cl)), tim(leaf_scratch_size(plan, rl, cl));
  DoubleBuffer row_re(plan.w), row_im(plan.w), line_re(plan.w * rl), line_im(plan.w * rl);
  FftPasses passes{plan,          sre.data(),    sim.data(),     tre.data(),     tim.data(),
                   image.re.data(), image.im.data(), row_re.data(), row_im.data(), line_re.data(),
                   line_im.data(), rl,            cl};
  // Rows are loaded before their results are written back, so the image serves as both.
  const size_t w = plan.w;
  passes.rows([&](size_t y, double* re, double* im) {
    std::copy(image.re.data() + y * w, image.re.data() + (y + 1) * w, re);
    std::copy(image.im.data() + y * w, image.im.data() + (y + 1) * w, im);
  });
  passes.cols(image.re.data(), image.im.data(), 0.0);
}

PhaseShift phase_correlate(const std::vector<double>& p, const std::vector<double>& q,
                           const std::vector<double>& window, const FftPlan& plan) {
  PhaseCorrelator corr(plan.w, plan.r, window);
  std::vector<double> a(corr.spectrum_size()), b(corr.spectrum_size());
  corr.forward(p.data(), plan.w, a.data());
  corr.forward(q.data(), plan.w, b.data());
  return corr.correlate(a.data(), b.data());
}

PhaseCorrelator::PhaseCorrelator(size_t w, size_t r) : PhaseCorrelator(w, r, sqrt_hann_window(w, r)) {}

PhaseCorrelator::PhaseCorrelator(size_t w, size_t r, std::vector<double> window)
    : plan_(make_fft_plan(w, r)),
      window_(std::move(window)),
      row_lanes_(kRowLanes),
      col_lanes_(col_lanes_for(w)),
      scratch_re_(scratch_size(plan_, row_lanes_, col_lanes_)),
      scratch_im_(scratch_size(plan_, row_lanes_, col_lanes_)),
      leaf_re_(leaf_scratch_size(plan_, row_lanes_, col_lanes_)),
      leaf_im_(leaf_scratch_size(plan_, row_lanes_, col_lanes_)),
      row_re_(w),
      row_im_(w),
      line_re_(w * row_lanes_),
      line_im_(w * row_lanes_),
      mid_re_(w * r),
      mid_im_(w * r),
      surface_(w * r) {}

FftPasses PhaseCorrelator::make_passes() {
  return FftPasses{plan_,           scratch_re_.data(), scratch_im_.data(), leaf_re_.data(),
                   leaf_im_.data(), mid_re_.data(),     mid_im_.data(),     row_re_.data(),
                   row_im_.data(),  line_re_.data(),    line_im_.data(),    row_lanes_,
                   col_lanes_};
}

void PhaseCorrelator::forward(const double* image, size_t stride, double* spectrum) {
  FftPasses passes = make_passes();
  const size_t w = plan_.w;
  const double* window = window_.data();
  passes.rows([&](size_t y, double* re, double*) {
    multiply_block(image + y * stride, window + y * w, re, w);
  }, true);
  passes.cols(spectrum, spectrum + w * plan_.r, 0.0);
}

PhaseShift PhaseCorrelator::correlate(const double* a, const double* b) {
  FftPasses passes = make_passes();
  const size_t w = plan_.w, n = plan_.w * plan_.r;
  passes.rows([&](size_t y, double* re, double* im) {
    const size_t at = y * w;
    cross_power_block(a + at, a + n + at, b + at, b + n + at, re, im, w);
  });
  // Only the real parts of the inverse are looked at.
  passes.cols(surface_.data(), nullptr, static_cast<double>(n));
  return locate_peak(surface_.data(), plan_.w, plan_.r);
}

}  // namespace vl
