/*
 * Checks the engine's camera-shake measurement from the transform up to runs of a real decoder.
 * The first half holds a slow reference: each frame is high-passed, correlated with the one before
 * it as a whole and in 12 tiles, and reduced to one displacement per frame pair. Synthetic
 * textures with known shifts then go through both this reference and the engine, and results are
 * compared by bytes where equality must be exact, by tolerance where only the physical motion is
 * known. Later tests cover the smoothing of the pairs, their cache format, the decoder's arguments
 * and the pipe that feeds frames to the meter. Displacements are in analysis pixels inside the
 * correlation and five times that in the measured pairs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "setup/context.h"
#include "measure/shake.h"
#include "measure/shake_fft.h"
#include "support/fixtures.h"

namespace vl {
namespace {

// ---------------------------------------------------------------------------------------------
// A plain, literal implementation of the measurement: a recursive transform over complex
// values, copied tiles, one frame at a time. The engine's fast path must give the same bits.

struct Cx {
  double re, im;
};
Cx cadd(Cx a, Cx b) { return {a.re + b.re, a.im + b.im}; }
Cx csub(Cx a, Cx b) { return {a.re - b.re, a.im - b.im}; }
// The order of products and sums is part of the contract: a fused or regrouped form rounds
// differently, and the byte comparisons against the engine would fail.
Cx cmul(Cx a, Cx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

// Gives the n forward roots exp(-2*pi*i*j/n). One table for the full length serves every recursion
// level, because shorter lengths read it with a larger step.
std::vector<Cx> ref_twiddles(size_t n) {
  std::vector<Cx> t(n);
  for (size_t j = 0; j < n; ++j) {
    double theta = -2.0 * M_PI * static_cast<double>(j) / static_cast<double>(n);
    t[j] = {std::cos(theta), std::sin(theta)};
  }
  return t;
}

// Splits the input by stride and writes the result contiguously to out, which must not overlap in.
// Throughout the recursion s * n equals tw.size(), so tw[s * k] is the k-th root for the current
// length: with a table of 12 and n = 6, s is 2 and k = 1 reads entry 2, which is exp(-2*pi*i/6).
void ref_fft_1d(const Cx* in, size_t stride, size_t n, size_t s, const std::vector<Cx>& tw, Cx* out) {
  if (n == 1) {
    out[0] = in[0];
  } else if (n % 2 == 0) {
    // Even-numbered samples go to the first half of out and odd-numbered ones to the second, so
    // the loop below can combine them in place. Twos are taken out before threes; another order of
    // splitting would round differently.
    ref_fft_1d(in, 2 * stride, n / 2, 2 * s, tw, out);
    ref_fft_1d(in + stride, 2 * stride, n / 2, 2 * s, tw, out + n / 2);
    for (size_t k = 0; k < n / 2; ++k) {
      Cx t = cmul(tw[s * k], out[k + n / 2]);
      // The upper half must be written first, since the next line overwrites out[k], which both
      // results need.
      out[k + n / 2] = csub(out[k], t);
      out[k] = cadd(out[k], t);
    }
  } else if (n % 3 == 0) {
    size_t m = n / 3;
    for (size_t i = 0; i < 3; ++i) ref_fft_1d(in + i * stride, 3 * stride, m, 3 * s, tw, out + i * m);
    size_t big = tw.size();
    // The current length divides the table length, so big is a multiple of 3 here and these are
    // exact entries for the two complex cube roots of one.
    Cx w1 = tw[big / 3], w2 = tw[2 * big / 3];
    for (size_t k = 0; k < m; ++k) {
      Cx a = out[k];
      Cx b = cmul(tw[s * k], out[k + m]);
      Cx c = cmul(tw[2 * s * k], out[k + 2 * m]);
      out[k] = cadd(cadd(a, b), c);
      out[k + m] = cadd(cadd(a, cmul(w1, b)), cmul(w2, c));
      // The roots swap places against the line above because the square of w2 is w1 again. All
      // three inputs were copied to a, b and c first, as the outputs land on the same cells.
      out[k + 2 * m] = cadd(cadd(a, cmul(w2, b)), cmul(w1, c));
    }
  } else {
    for (size_t k = 0; k < n; ++k) {
      Cx acc{0, 0};
      // Lengths without a factor of 2 or 3 are summed directly. The remainder keeps the index
      // inside the table: j * k mod n is at most n - 1, so s times it stays below s * n. Summation
      // starts at zero and runs upwards in j, which fixes the rounding.
      for (size_t j = 0; j < n; ++j) acc = cadd(acc, cmul(in[j * stride], tw[s * ((j * k) % n)]));
      out[k] = acc;
    }
  }
}

// Transforms all rows, then all columns of the result. The order makes no difference in exact
// arithmetic but does in the last bits.
void ref_fft_2d(std::vector<Cx>& img, size_t w, size_t r) {
  auto tw_row = ref_twiddles(w), tw_col = ref_twiddles(r);
  // The one-dimensional transform cannot work in place, so each line is copied out and back; the
  // buffers are sized for the longer side to serve both passes.
  std::vector<Cx> in(std::max(w, r)), out(std::max(w, r));
  for (size_t y = 0; y < r; ++y) {
    for (size_t x = 0; x < w; ++x) in[x] = img[y * w + x];
    ref_fft_1d(in.data(), 1, w, 1, tw_row, out.data());
    for (size_t x = 0; x < w; ++x) img[y * w + x] = out[x];
  }
  for (size_t x = 0; x < w; ++x) {
    for (size_t y = 0; y < r; ++y) in[y] = img[y * w + x];
    ref_fft_1d(in.data(), 1, r, 1, tw_col, out.data());
    for (size_t y = 0; y < r; ++y) img[y * w + x] = out[y];
  }
}

std::vector<double> ref_window(size_t w, size_t r) {
  // Dividing by n - 1 puts a zero at both ends, as in 0, 0.75, 0.75, 0 for n = 4. It needs n of at
  // least 2, since n = 1 divides zero by zero.
  auto hann = [](size_t i, size_t n) {
    return (1.0 - std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1))) / 2.0;
  };
  std::vector<double> m(w * r);
  for (size_t y = 0; y < r; ++y)
    for (size_t x = 0; x < w; ++x) m[y * w + x] = std::sqrt(hann(y, r) * hann(x, w));
  return m;
}

// Returns how far the content moved from p to q, positive to the right and down, in pixels. With w
// = 96 and content moved 2 to the right, the centred peak lies at column 46 and 96 / 2 - 46 gives
// 2. The confidence is the sum of the surface around the peak.
PhaseShift ref_phase_correlate(const std::vector<double>& p, const std::vector<double>& q, size_t w,
                               size_t r) {
  auto m = ref_window(w, r);
  std::vector<Cx> a(w * r), b(w * r);
  for (size_t i = 0; i < w * r; ++i) {
    a[i] = {p[i] * m[i], 0};
    b[i] = {q[i] * m[i], 0};
  }
  ref_fft_2d(a, w, r);
  ref_fft_2d(b, w, r);
  std::vector<Cx> c(w * r);
  for (size_t i = 0; i < w * r; ++i) {
    // This is a times the conjugate of b. Swapping the two would mirror the peak and flip the sign
    // of every displacement.
    double re = a[i].re * b[i].re + a[i].im * b[i].im;
    double im = a[i].im * b[i].re - a[i].re * b[i].im;
    double u = std::hypot(re, im);
    // Dividing by the magnitude keeps only the phase, so strong and weak frequencies count alike.
    // The test u > 0 also sends a NaN magnitude to zero.
    c[i] = u > 0 ? Cx{re / u, im / u} : Cx{0, 0};
  }
  // The inverse transform is done with the forward one: conjugate, transform, conjugate again and
  // divide by the number of cells.
  for (auto& v : c) v.im = -v.im;
  ref_fft_2d(c, w, r);
  double n = static_cast<double>(w * r);
  for (auto& v : c) {
    v.re = v.re / n;
    v.im = -v.im / n;
  }
  // Reads the surface with zero displacement moved to the middle, so that a small shift in either
  // direction gives a peak away from the borders and the neighbourhood sum need not wrap.
  auto at = [&](size_t k, size_t l) { return c[((r / 2 + k) % r) * w + (w / 2 + l) % w].re; };
  // Starting below every finite value lets the first such cell win. The strict comparison keeps
  // the earliest of equal peaks in row order, and the engine must settle ties alike.
  double best = -INFINITY;
  size_t ks = 0, ls = 0;
  for (size_t k = 0; k < r; ++k)
    for (size_t l = 0; l < w; ++l)
      if (at(k, l) > best) {
        best = at(k, l);
        ks = k;
        ls = l;
      }
  double s = 0, sx = 0, sy = 0;
  // The neighbourhood is up to 5 by 5 cells, cut off at the borders. The test for ks >= 2 comes
  // before the subtraction because an unsigned index would wrap: ks = 1 starts at 0.
  for (size_t k = ks >= 2 ? ks - 2 : 0; k <= std::min(ks + 2, r - 1); ++k)
    for (size_t l = ls >= 2 ? ls - 2 : 0; l <= std::min(ls + 2, w - 1); ++l) {
      double v = at(k, l);
      s += v;
      sx += v * static_cast<double>(l);
      sy += v * static_cast<double>(k);
    }
  // Keeps the centre of mass finite when the neighbourhood sums to exactly zero. It is added even
  // to ordinary sums, so leaving it out would change bits.
  const double tiny = std::ldexp(1.0, -52);
  return {static_cast<double>(w) / 2.0 - sx / (s + tiny), static_cast<double>(r) / 2.0 - sy / (s + tiny), s};
}

// Reflects about the edge sample without repeating it: for n = 5, -1 becomes 1 and 5 becomes 3.
// The loop is needed when the blur reaches past a short side more than once: for n = 12, -24 goes
// to 24, then -2, then 2. n must be at least 2, or 1 and -1 would alternate forever.
long ref_mirror(long i, long n) {
  while (i < 0 || i >= n) i = i < 0 ? -i : 2 * n - 2 - i;
  return i;
}

// Subtracts a Gaussian blur with a standard deviation of 6 pixels (72 is twice 36) and a reach of
// 24, which removes slow brightness changes and leaves texture. The blur runs along rows, then
// along columns of that result.
std::vector<double> ref_high_pass(const std::vector<uint8_t>& bytes, size_t w, size_t h) {
  double k[49], sum = 0;
  for (int i = 0; i < 49; ++i) {
    double d = i - 24;
    k[i] = std::exp(-(d * d) / 72.0);
    sum += k[i];
  }
  // With weights summing to one, an even grey blurs to itself up to rounding and the difference is
  // close to zero.
  for (double& v : k) v /= sum;
  std::vector<double> orig(w * h), rows(w * h), cols(w * h), out(w * h);
  for (size_t i = 0; i < w * h; ++i) orig[i] = bytes[i];
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      double acc = 0;
      for (int i = 0; i < 49; ++i) acc += k[i] * orig[y * w + ref_mirror(long(x) + i - 24, long(w))];
      rows[y * w + x] = acc;
    }
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      double acc = 0;
      for (int i = 0; i < 49; ++i) acc += k[i] * rows[ref_mirror(long(y) + i - 24, long(h)) * w + x];
      cols[y * w + x] = acc;
    }
  for (size_t i = 0; i < w * h; ++i) out[i] = orig[i] - cols[i];
  return out;
}

// Copies one of 3 by 4 tiles, each 96 wide so that four fill the 384 columns. Rows left over when
// h is not a multiple of 3 belong to no tile.
std::vector<double> ref_tile(const std::vector<double>& img, size_t h, size_t tr, size_t tc) {
  size_t th = h / 3;
  std::vector<double> t(96 * th);
  for (size_t y = 0; y < th; ++y)
    for (size_t x = 0; x < 96; ++x) t[y * 96 + x] = img[(tr * th + y) * 384 + tc * 96 + x];
  return t;
}

// Population standard deviation, dividing by the count and not by one less; the contrast limit in
// ref_measure is applied to this value.
double ref_std(const std::vector<double>& t) {
  double sum = 0;
  for (double v : t) sum += v;
  double mean = sum / static_cast<double>(t.size());
  double sq = 0;
  for (double v : t) sq += (v - mean) * (v - mean);
  return std::sqrt(sq / static_cast<double>(t.size()));
}

// n frames give n - 1 pairs. Each pair starts from the whole-frame displacement, which the tile
// medians replace when enough tiles have both contrast and confidence.
ShakeMeasurement ref_measure(const std::vector<std::vector<uint8_t>>& frames, size_t h) {
  ShakeMeasurement out;
  std::vector<double> prev;
  for (size_t f = 0; f < frames.size(); ++f) {
    // Repeats are counted on the raw bytes before filtering, and a repeated frame still yields its
    // pair.
    if (f > 0 && frames[f] == frames[f - 1]) ++out.identical_frames;
    auto cur = ref_high_pass(frames[f], 384, h);
    if (!prev.empty()) {
      auto whole = ref_phase_correlate(prev, cur, 384, h);
      double dx = whole.dx, dy = whole.dy;
      std::vector<double> tdx, tdy;
      for (size_t tr = 0; tr < 3; ++tr)
        for (size_t tc = 0; tc < 4; ++tc) {
          auto tp = ref_tile(prev, h, tr, tc);
          // Contrast is judged on the earlier frame's tile alone, after the high pass.
          if (ref_std(tp) < 1.0) continue;
          auto s = ref_phase_correlate(tp, ref_tile(cur, h, tr, tc), 96, h / 3);
          if (s.confidence > 0.08) {
            tdx.push_back(s.dx);
            tdy.push_back(s.dy);
          }
        }
      // At least four tiles must vote. The x and y medians are taken separately, so the reported
      // pair need not be the displacement of one particular tile.
      if (tdx.size() > 3) {
        dx = median_of(tdx.data(), tdx.size());
        dy = median_of(tdy.data(), tdy.size());
      }
      // The factor turns analysis pixels into output units: a shift of 2 pixels is stored as 10.
      out.pairs.push_back({5 * dx, 5 * dy});
    }
    prev = cur;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Synthetic textured pictures.

// A smooth random texture (random values on a 4-pixel grid, interpolated), grey levels 0..255.
struct Texture {
  size_t w, h;
  std::vector<double> v;
  // The default amplitude keeps values within 18 to 238, so rounding to bytes clips nothing. The
  // seed is fixed by the caller, so each run sees the same picture.
  Texture(size_t w_, size_t h_, uint32_t seed, double amplitude = 110.0) : w(w_), h(h_), v(w_ * h_) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-amplitude, amplitude);
    // Two extra grid points leave room for the ix + 1 and iy + 1 neighbours: with w = 200 the last
    // ix is 49, it reads point 50, and gw is 52.
    size_t gw = w / 4 + 2, gh = h / 4 + 2;
    std::vector<double> g(gw * gh);
    for (auto& x : g) x = d(rng);
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < w; ++x) {
        double fx = x / 4.0, fy = y / 4.0;
        size_t ix = static_cast<size_t>(fx), iy = static_cast<size_t>(fy);
        double ax = fx - ix, ay = fy - iy;
        double top = g[iy * gw + ix] * (1 - ax) + g[iy * gw + ix + 1] * ax;
        double bot = g[(iy + 1) * gw + ix] * (1 - ax) + g[(iy + 1) * gw + ix + 1] * ax;
        v[y * w + x] = 128 + top * (1 - ay) + bot * ay;
      }
  }
  double at(size_t x, size_t y) const { return v[y * w + x]; }
};

// A w × r window of the texture whose top-left corner is (x0, y0).
std::vector<double> crop(const Texture& t, size_t x0, size_t y0, size_t w, size_t r) {
  // There is no bounds check: x0 + w and y0 + r must stay within the texture, which is why the
  // tests make textures larger than the view.
  std::vector<double> out(w * r);
  for (size_t y = 0; y < r; ++y)
    for (size_t x = 0; x < w; ++x) out[y * w + x] = t.at(x0 + x, y0 + y);
  return out;
}

// Rounds to nearest before clamping. The limits are long because std::clamp needs the same type as
// std::lround returns.
uint8_t to_byte(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// A grey analysis frame made of the texture seen from (x0, y0).
std::vector<uint8_t> frame_from(const Texture& t, size_t x0, size_t y0, size_t h) {
  std::vector<uint8_t> f(384 * h);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < 384; ++x) f[y * 384 + x] = to_byte(t.at(x0 + x, y0 + y));
  return f;
}

// A frame built tile by tile: each tile shows its own texture window, or flat grey.
struct TileView {
  const Texture* texture;  // null: flat grey
  size_t x0, y0;           // texture corner seen by the tile
};
// Expects 12 views in row order, so index 5 is row 1, column 1. Cells no view fills stay at grey
// 128, the middle level of the textures.
std::vector<uint8_t> tiled_frame(const std::vector<TileView>& views, size_t h) {
  std::vector<uint8_t> f(384 * h, 128);
  size_t th = h / 3;
  for (size_t i = 0; i < 12; ++i) {
    if (views[i].texture == nullptr) continue;
    size_t tr = i / 4, tc = i % 4;
    for (size_t y = 0; y < th; ++y)
      for (size_t x = 0; x < 96; ++x)
        f[(tr * th + y) * 384 + tc * 96 + x] = to_byte(views[i].texture->at(views[i].x0 + x, views[i].y0 + y));
  }
  return f;
}

ShakeMeasurement meter_run(const std::vector<std::vector<uint8_t>>& frames, uint32_t h) {
  ShakeMeter meter(h);
  for (const auto& f : frames) meter.add_frame(f.data());
  return meter.take();
}

// ---------------------------------------------------------------------------------------------

TEST(ShakeFft, MatchesTheRecursiveTransformBitForBit) {
  // Radix 2 and 3 lengths, a leaf of 5 (20, 15), 7 (28) and 25 (a direct leaf of 25), odd widths.
  const std::pair<size_t, size_t> sizes[] = {{384, 216}, {96, 72}, {12, 20}, {15, 28}, {25, 9}, {1, 6}, {7, 1}};
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> d(-50, 50);
  for (auto [w, r] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(r));
    std::vector<Cx> ref(w * r);
    ComplexImage img{std::vector<double>(w * r), std::vector<double>(w * r)};
    for (size_t i = 0; i < w * r; ++i) {
      ref[i] = {d(rng), d(rng)};
      img.re[i] = ref[i].re;
      img.im[i] = ref[i].im;
    }
    ref_fft_2d(ref, w, r);
    fft_2d(img, make_fft_plan(w, r));
    size_t mismatches = 0;
    for (size_t i = 0; i < w * r; ++i) {
      // Bytes are compared instead of values because == would accept 0.0 for -0.0 and would reject
      // a NaN equal in every bit.
      if (std::memcmp(&img.re[i], &ref[i].re, 8) != 0 || std::memcmp(&img.im[i], &ref[i].im, 8) != 0) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

TEST(ShakeFft, AgreesWithTheDefiningSum) {
  // The recursion itself must be a discrete Fourier transform.
  const size_t w = 12, r = 10;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> d(-1, 1);
  ComplexImage img{std::vector<double>(w * r), std::vector<double>(w * r)};
  for (size_t i = 0; i < w * r; ++i) {
    img.re[i] = d(rng);
    img.im[i] = d(rng);
  }
  // The transform overwrites its image, so the defining sum needs the input kept aside.
  ComplexImage in = img;
  fft_2d(img, make_fft_plan(w, r));
  for (size_t v = 0; v < r; ++v)
    for (size_t u = 0; u < w; ++u) {
      double re = 0, im = 0;
      for (size_t y = 0; y < r; ++y)
        for (size_t x = 0; x < w; ++x) {
          double th = -2 * M_PI * (double(u * x) / w + double(v * y) / r);
          re += in.re[y * w + x] * std::cos(th) - in.im[y * w + x] * std::sin(th);
          im += in.re[y * w + x] * std::sin(th) + in.im[y * w + x] * std::cos(th);
        }
      // The direct sum adds its terms in another order, so only closeness can be asked for here;
      // the bitwise test above ties the engine to the recursion, and this one ties it to the
      // definition.
      EXPECT_NEAR(img.re[v * w + u], re, 1e-9);
      EXPECT_NEAR(img.im[v * w + u], im, 1e-9);
    }
}

TEST(ShakeFft, CrossPowerMatchesTheLibraryHypot) {
  // Magnitudes across the whole double range, zeros, infinities and NaN: every element must
  // equal the plain formula with std::hypot bit for bit.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> mant(-1, 1);
  // Exponents from -1070 to 1020 make some products overflow or vanish. Picks 0 to 4 of 41 give
  // the special and extreme values, while the rest divide the exponent by 16 and stay within about
  // -66 to 63, where results are ordinary.
  std::uniform_int_distribution<int> expo(-1070, 1020), pick(0, 40);
  auto value = [&]() -> double {
    switch (pick(rng)) {
      case 0: return 0.0;
      case 1: return -0.0;
      case 2: return INFINITY;
      case 3: return NAN;
      case 4: return std::ldexp(mant(rng), expo(rng));
      default: return std::ldexp(mant(rng), expo(rng) / 16);
    }
  };
  // An odd count leaves a remainder for any even group size, so an implementation working on
  // groups of elements has its tail checked too.
  const size_t n = 400003;
  std::vector<double> ar(n), ai(n), br(n), bi(n), outr(n), outi(n);
  for (size_t i = 0; i < n; ++i) {
    ar[i] = value();
    ai[i] = value();
    br[i] = value();
    bi[i] = value();
  }
  normalised_cross_power(ar.data(), ai.data(), br.data(), bi.data(), outr.data(), outi.data(), n);
  size_t mismatches = 0;
  for (size_t i = 0; i < n; ++i) {
    double re = ar[i] * br[i] + ai[i] * bi[i];
    double im = ai[i] * br[i] - ar[i] * bi[i];
    double u = std::hypot(re, im);
    // The imaginary part is expected already negated, which is the conjugation that
    // ref_phase_correlate does in a separate loop. That is why the zero case must be -0.0 and not
    // 0.0.
    double wr = u > 0 ? re / u : 0.0, wi = u > 0 ? -(im / u) : -0.0;
    if (std::memcmp(&wr, &outr[i], 8) != 0 || std::memcmp(&wi, &outi[i], 8) != 0) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(ShakeFft, WindowAndTwiddleTables) {
  auto m = sqrt_hann_window(4, 3);
  // hann_3 = {0, 1, 0}; hann_4 = {0, 0.75, 0.75, 0}
  EXPECT_DOUBLE_EQ(m[1 * 4 + 1], std::sqrt(0.75));
  EXPECT_EQ(m[0], 0.0);
  EXPECT_EQ(m[1 * 4 + 3], 0.0);
  auto plan = make_fft_plan(384, 216);
  EXPECT_EQ(plan.row.cos_table.size(), 384u);
  EXPECT_EQ(plan.col.sin_table.size(), 216u);
  // Entry 96 of 384 is a quarter turn, and the forward transform's negative angle makes its sine
  // -1.
  EXPECT_DOUBLE_EQ(plan.row.sin_table[96], -1.0);
}

TEST(PhaseCorrelate, FindsKnownShiftsOfATexture) {
  Texture tex(200, 160, 11);
  struct Case {
    int dx, dy;
  } cases[] = {{0, 0}, {2, 0}, {-3, 1}, {0, -4}, {5, 5}, {-6, -2}};
  const size_t w = 96, r = 72;
  auto window = sqrt_hann_window(w, r);
  auto plan = make_fft_plan(w, r);
  for (auto c : cases) {
    SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
    // Content moving right by dx means the view moving left by dx.
    auto p = crop(tex, 40, 40, w, r);
    // A shift of dx = 5 starts this view at column 35, so what p shows at column x appears in q at
    // x + 5.
    auto q = crop(tex, size_t(40 - c.dx), size_t(40 - c.dy), w, r);
    auto s = phase_correlate(p, q, window, plan);
    EXPECT_NEAR(s.dx, c.dx, 0.25);
    EXPECT_NEAR(s.dy, c.dy, 0.25);
    EXPECT_GT(s.confidence, 0.08);
    auto ref = ref_phase_correlate(p, q, w, r);
    // The tolerance above tests the physical result; these exact comparisons test that the engine
    // agrees with the reference on the same input.
    EXPECT_EQ(s.dx, ref.dx);
    EXPECT_EQ(s.dy, ref.dy);
    EXPECT_EQ(s.confidence, ref.confidence);
  }
}

TEST(ShakeMeter, MeasuresKnownMotionOfWholeFrames) {
  Texture tex(480, 320, 5);
  const uint32_t h = 216;
  // View corners; content moves by the negative of the view's step.
  const std::pair<int, int> views[] = {{50, 50}, {48, 50}, {48, 50}, {51, 49}, {56, 53}};
  std::vector<std::vector<uint8_t>> frames;
  for (auto [x, y] : views) frames.push_back(frame_from(tex, size_t(x), size_t(y), h));
  auto m = meter_run(frames, h);
  ASSERT_EQ(m.pairs.size(), 4u);
  EXPECT_EQ(m.identical_frames, 1u);
  // From view (48, 50) to (51, 49) the step is 3 right and 1 up, so the content moves -3 and 1
  // pixels, and times five that is -15 and 5.
  const std::pair<double, double> want[] = {{10, 0}, {0, 0}, {-15, 5}, {-25, -20}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(m.pairs[i].dx, want[i].first, 1.0) << i;
    EXPECT_NEAR(m.pairs[i].dy, want[i].second, 1.0) << i;
  }
  // Two identical frames correlate at the centre.
  EXPECT_NEAR(m.pairs[1].dx, 0, 1e-9);
  EXPECT_NEAR(m.pairs[1].dy, 0, 1e-9);
}

TEST(ShakeMeter, SameBitsAsThePlainMeasurement) {
  // 216 (16:9), 60 (tiles of 20 rows: a leaf of 5) and 84 (tiles of 28 rows: a leaf of 7).
  for (uint32_t h : {216u, 60u, 84u}) {
    SCOPED_TRACE(h);
    Texture tex(460, h + 60, 9 + h);
    std::vector<std::vector<uint8_t>> frames;
    const std::pair<int, int> views[] = {{30, 20}, {32, 21}, {29, 25}, {29, 25}, {35, 22}};
    for (auto [x, y] : views) frames.push_back(frame_from(tex, size_t(x), size_t(y), h));
    // A mostly flat frame: few tiles pass the contrast test.
    std::vector<TileView> tv(12, {nullptr, 0, 0});
    tv[0] = {&tex, 30, 20};
    tv[5] = {&tex, 31, 20};
    frames.push_back(tiled_frame(tv, h));
    // Only the view of tile 0 moves between the last two frames, while tile 5 stays still, so the
    // pair has conflicting motion in a mostly flat picture.
    tv[0].x0 = 32;
    frames.push_back(tiled_frame(tv, h));
    auto fast = meter_run(frames, h);
    auto ref = ref_measure(frames, h);
    EXPECT_EQ(fast.identical_frames, ref.identical_frames);
    ASSERT_EQ(fast.pairs.size(), ref.pairs.size());
    for (size_t i = 0; i < ref.pairs.size(); ++i) {
      EXPECT_EQ(std::memcmp(&fast.pairs[i], &ref.pairs[i], sizeof(ShakePair)), 0)
          << i << ": " << fast.pairs[i].dx << "," << fast.pairs[i].dy << " vs " << ref.pairs[i].dx << ","
          << ref.pairs[i].dy;
    }
  }
}

TEST(ShakeMeter, TilesDecideOnlyWhenMoreThanThreeAgree) {
  // Textured tiles (top row, then the bottom row) move on their own; flat tiles and faint ones
  // lack contrast and are not correlated. The texture is mild so that the blur's spill into
  // neighbouring flat tiles stays below the contrast limit.
  Texture tex(700, 500, 21, 30.0);
  Texture faint(700, 500, 22, 1.5);
  const uint32_t h = 216;
  struct Tile {
    size_t index;
    int shift;  // content motion to the right, analysis pixels
    const Texture* texture;
  };
  auto run = [&](const std::vector<Tile>& tiles) {
    std::vector<TileView> before(12, {nullptr, 0, 0}), after(12, {nullptr, 0, 0});
    for (const auto& t : tiles) {
      // Neighbouring views start 120 columns and 90 rows apart, more than a tile's 96 by 72, so no
      // two tiles show the same piece of texture.
      size_t x0 = 40 + 120 * (t.index % 4), y0 = 40 + 90 * (t.index / 4);
      before[t.index] = {t.texture, x0, y0};
      after[t.index] = {t.texture, x0 - size_t(t.shift), y0};
    }
    return meter_run({tiled_frame(before, h), tiled_frame(after, h)}, h);
  };
  struct Case {
    const char* name;
    std::vector<Tile> tiles;
    // In output units: four tiles at 0, 0, 6 and 6 pixels have a median of 3, hence 15; five tiles
    // with a median of 6 give 30.
    double want_dx;
    double tolerance;
  } cases[] = {
      // Four tiles: the mean of the two middle values, 0 and 6 pixels.
      {"four", {{0, 0, &tex}, {1, 0, &tex}, {2, 6, &tex}, {3, 6, &tex}}, 15.0, 1.5},
      // Five tiles: the middle tile's own value.
      {"five", {{0, 0, &tex}, {1, 6, &tex}, {2, 6, &tex}, {3, 0, &tex}, {8, 6, &tex}}, 30.0, 1.5},
      // Three tiles: the whole frame decides; two still tiles outweigh one moving tile, and the
      // moving one pulls the centre of mass a little.
      {"three", {{0, 0, &tex}, {1, 0, &tex}, {2, 6, &tex}}, 0.0, 2.5},
      // A faint fourth tile is not correlated: three remain and the whole frame decides (with
      // the faint tile counted the median would be 15).
      {"faint", {{0, 0, &tex}, {1, 0, &tex}, {2, 6, &tex}, {3, 6, &faint}}, 0.0, 2.5},
  };
  for (const auto& c : cases) {
    auto m = run(c.tiles);
    ASSERT_EQ(m.pairs.size(), 1u) << c.name;
    EXPECT_NEAR(m.pairs[0].dx, c.want_dx, c.tolerance) << c.name;
    EXPECT_NEAR(m.pairs[0].dy, 0.0, 1.0) << c.name;
  }
  // No contrast anywhere: the whole-frame estimate of two flat frames.
  auto flat = meter_run({std::vector<uint8_t>(384 * h, 90), std::vector<uint8_t>(384 * h, 90)}, h);
  ASSERT_EQ(flat.pairs.size(), 1u);
  // No exact displacement exists for frames without texture, so only a finite result is required.
  EXPECT_TRUE(std::isfinite(flat.pairs[0].dx));
  EXPECT_EQ(flat.identical_frames, 1u);
}

TEST(ShakeMeter, NoPairsBeforeTheSecondFrameAndTakeStartsAfresh) {
  Texture tex(420, 260, 2);
  ShakeMeter meter(216);
  EXPECT_EQ(meter.frame_bytes(), 384u * 216u);
  EXPECT_TRUE(meter.take().pairs.empty());
  auto f = frame_from(tex, 10, 10, 216);
  meter.add_frame(f.data());
  // measurement() looks at the running result without ending it, so the frame already added
  // remains the partner for the next one.
  EXPECT_TRUE(meter.measurement().pairs.empty());
  meter.add_frame(f.data());
  auto m = meter.take();
  EXPECT_EQ(m.pairs.size(), 1u);
  EXPECT_EQ(m.identical_frames, 1u);
  // After take() the next frame only primes the loop again.
  meter.add_frame(f.data());
  EXPECT_TRUE(meter.measurement().pairs.empty());
  // The same bytes were added before take(), so a count of 0 shows that the previous frame was
  // forgotten along with the results.
  EXPECT_EQ(meter.measurement().identical_frames, 0u);
}

// Heights follow 384 * h / w, rounded to a multiple of 12 and kept within 12 to 1296; 1080 by 1920
// gives 682.7 and so 684. Zero, negative or NaN sizes fall back to 216.
TEST(ShakeFrameHeight, FollowsTheSourceShape) {
  struct Case {
    double w, h;
    uint32_t want;
  } cases[] = {{1920, 1080, 216}, {1080, 1920, 684}, {3840, 2160, 216}, {1440, 1080, 288},
               {0, 1080, 216},    {1920, -1, 216},   {NAN, 1080, 216},  {1920, NAN, 216},
               {100, 100000, 1296}, {100000, 10, 12}, {384, 18, 24}};
  for (auto c : cases) EXPECT_EQ(shake_frame_height(c.w, c.h), c.want) << c.w << "x" << c.h;
  EXPECT_EQ(shake_filter_chain(216), "fps=25,scale=384:216:flags=area,format=gray");
}

TEST(ShakeSeries, SmoothsAndDampsTheEnds) {
  EXPECT_TRUE(shake_series({}).empty());
  EXPECT_EQ(shake_series({{3, 4}}), std::vector<double>{0.0});
  // Places beyond the ends count as zero while the divisor stays 3: the first value is (0 + 1 + 2)
  // / 3 = 1 and the last (4 + 5 + 0) / 3 = 3.
  EXPECT_EQ(moving_mean({1, 2, 3, 4, 5}, 1, 3), (std::vector<double>{1.0, 2.0, 3.0, 4.0, 3.0}));
  // A single jump: smoothed x steps by 10/5 = 2 at four consecutive pairs.
  std::vector<ShakePair> pairs(40);
  pairs[20].dx = 10;
  auto s = shake_series(pairs);
  ASSERT_EQ(s.size(), 40u);
  // Smoothed x is 2 at pairs 18..22, so e = 4 at pair 18 (rise) and at pair 23 (fall).
  EXPECT_DOUBLE_EQ(s[20], std::sqrt(8.0 / 25.0));
  // Each result averages e over 25 pairs, 12 to either side. Around pair 5 the window ends at 17
  // and misses the rise at 18; around pair 6 it includes it, giving sqrt(4 / 25) = 0.4.
  EXPECT_EQ(s[5], 0.0);
  EXPECT_DOUBLE_EQ(s[6], 0.4);
  // The same edge on the far side: the window around 35 begins at 23 and includes the fall, the
  // one around 36 begins at 24 and does not.
  EXPECT_DOUBLE_EQ(s[35], 0.4);
  EXPECT_EQ(s[36], 0.0);
}

TEST(MedianOf, StableSortSemantics) {
  struct Case {
    std::vector<double> v;
    double want;
  } cases[] = {
      {{5}, 5},
      {{4, 1, 3, 2}, 2.5},
      {{9, 1, 5}, 5},
      {{NAN, 1, 0}, 0},  // NaN compares equal: insertion order decides
  };
  // In the NaN case 1 stays behind NaN, then 0 passes 1 but stops at NaN, leaving NaN, 0, 1 with 0
  // in the middle.
  for (auto& c : cases) EXPECT_EQ(median_of(c.v.data(), c.v.size()), c.want);
  std::vector<double> big(41);
  // 17 and 41 share no factor, so this is a shuffled run of 0 to 40 with 20 in the middle.
  for (size_t i = 0; i < big.size(); ++i) big[i] = double((i * 17) % 41);
  EXPECT_EQ(median_of(big.data(), big.size()), 20.0);
  // The caller's array is left sorted, so code that still needs the original order must pass a
  // copy.
  EXPECT_TRUE(std::is_sorted(big.begin(), big.end()));
}

TEST(ShakeCache, ByteLayoutRoundTrip) {
  std::vector<ShakePair> pairs{{1.0, -2.5}, {0.125, 1e6}};
  std::string bytes = encode_shake_cache(pairs);
  // Eight bytes of signature and two 4-byte floats for each of two pairs make 24.
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("VLSHK1\n\0", 8));
  EXPECT_EQ(bytes.substr(8, 8), std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0", 8));
  auto back = decode_shake_cache(bytes);
  ASSERT_TRUE(back.has_value());
  // Exact equality holds because these four values fit a 32-bit float without rounding.
  EXPECT_EQ(*back, pairs);
  // 32-bit storage: values are rounded to float.
  auto rounded = decode_shake_cache(encode_shake_cache({{0.1, 1.0 / 3}}));
  ASSERT_TRUE(rounded.has_value());
  EXPECT_EQ((*rounded)[0].dx, double(0.1f));
}

TEST(ShakeCache, DamagedFilesAreMisses) {
  std::string good = encode_shake_cache({{1, 2}, {3, 4}});
  std::string other_magic = good;
  // The length stays valid, so only the signature check can refuse this one.
  other_magic[5] = '2';
  const std::string cases[] = {
      "",                          // empty
      good.substr(0, 8),           // signature only
      good.substr(0, 20),          // not a whole number of 8-byte units
      good + "x",                  // trailing byte
      other_magic,                 // another signature
      std::string(24, '\0'),       // zeros
      encode_shake_cache({{1, 2}, {NAN, 4}}),
      encode_shake_cache({{1, INFINITY}, {3, 4}}),
      encode_shake_cache({{1, 2}, {3, -INFINITY}}),
  };
  // A signature with no pairs behind it is a miss too, and one value that is not finite spoils the
  // whole file.
  for (const auto& c : cases) EXPECT_FALSE(decode_shake_cache(c).has_value()) << c.size();
}

TEST(ShakeDecoderArgs, OrderAndFixedDecimals) {
  // The seek stands before -i, where ffmpeg applies it to the input, and the length limit follows
  // the input as an output option. Times carry three decimals.
  auto args = shake_decoder_args(12.48, 3.5, 216, false, {"-autorotate", "1", "-i", "/c.mov"});
  EXPECT_EQ(args, (std::vector<std::string>{"-hide_banner", "-ss", "12.480", "-autorotate", "1", "-i", "/c.mov",
                                            "-t", "3.500", "-vf", "fps=25,scale=384:216:flags=area,format=gray",
                                            "-an", "-f", "rawvideo", "pipe:1"}));
  // Hardware decoding is an input option as well and must come before -i.
  auto hw = shake_decoder_args(0, 1, 288, true, {"-i", "x"});
  EXPECT_EQ(std::vector<std::string>(hw.begin(), hw.begin() + 5),
            (std::vector<std::string>{"-hide_banner", "-hwaccel", "videotoolbox", "-ss", "0.000"}));
}

// ---------------------------------------------------------------------------------------------
// Runs of real programs.

TEST(MeasureShake, ProgramFailures) {
  auto missing = measure_shake("/nonexistent/vl-analysis", {}, 216);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "/nonexistent/vl-analysis failed to start: No such file or directory");

  auto failed = measure_shake("/bin/sh", {"-c", "printf 'a\\nb\\r\\nc\\nd\\n' >&2; exit 3"}, 216);
  ASSERT_FALSE(failed.ok());
  // The message keeps the last three lines of the error stream, newest first, with carriage
  // returns removed; the line "a" is dropped.
  EXPECT_EQ(failed.error(), "shake decode failed: d c b");

  auto killed = measure_shake("/bin/sh", {"-c", "printf 'x\\377' >&2; kill -9 $$"}, 216);
  ASSERT_FALSE(killed.ok());
  // A program ended by a signal counts as failed like one with a bad exit code. The byte 0xFF is
  // not valid UTF-8 and is replaced by U+FFFD.
  EXPECT_EQ(killed.error(), "shake decode failed: x\xEF\xBF\xBD");
}

// A frame is 384 * 12 = 4608 bytes, so 9316 bytes are two frames and 100 bytes more. The two-byte
// output of yes repeats evenly within 4608, which makes both frames identical.
TEST(MeasureShake, ShortFinalFrameEndsTheStreamSilently) {
  // Two whole 384 x 12 frames of the same bytes and a piece of a third.
  auto r = measure_shake("/bin/sh", {"-c", "yes | head -c 9316"}, 12);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->pairs.size(), 1u);
  EXPECT_EQ(r->identical_frames, 1u);
  auto none = measure_shake("/bin/sh", {"-c", "exit 0"}, 12);
  // A program that succeeds without writing a frame is a valid empty result, not an error.
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->pairs.empty());
  // A frame height of 0 reads nothing (and must not hang).
  auto empty = measure_shake("/bin/sh", {"-c", "exit 0"}, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->pairs.empty());
}

TEST(MeasureShake, EveryFrameReachesTheMeterInPipeOrder) {
  // Tall frames, more than the reader may hold before the meter catches up, so the reader also
  // waits for room; one frame repeats its predecessor and a piece of a frame ends the stream.
  const uint32_t h = 1296;
  // One frame is 497664 bytes, so the 72 frames come to about 36 MB.
  const size_t bytes = size_t{384} * h;
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> frames(72, std::vector<uint8_t>(bytes));
  for (auto& f : frames)
    for (auto& b : f) b = static_cast<uint8_t>(rng() >> 24);
  frames[40] = frames[39];
  std::string stream;
  for (const auto& f : frames) stream.append(f.begin(), f.end());
  stream.append(1000, 'x');
  const std::string path = vltest::fresh_dir("shake-relay") + "/frames.raw";
  vltest::write_file(path, stream);

  // The same frames fed straight to a meter give the expected values, so a lost, doubled or
  // reordered frame in the pipe would show as a difference.
  ShakeMeter direct(h);
  for (const auto& f : frames) direct.add_frame(f.data());
  const ShakeMeasurement want = direct.take();
  auto got = measure_shake("/bin/cat", {path}, h);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->frames, want.frames);
  EXPECT_EQ(got->identical_frames, 1u);
  ASSERT_EQ(got->pairs.size(), want.pairs.size());
  for (size_t i = 0; i < want.pairs.size(); ++i) {
    EXPECT_EQ(std::memcmp(&got->pairs[i].dx, &want.pairs[i].dx, sizeof(double)), 0) << i;
    EXPECT_EQ(std::memcmp(&got->pairs[i].dy, &want.pairs[i].dy, sizeof(double)), 0) << i;
  }
}

TEST(MeasureShake, RealDecoderOnAClipMovedByCrop) {
  std::string still = vltest::make_clip(
      "shake_still.png", {"-f", "lavfi", "-i", "color=gray:s=160x100,noise=alls=100:allf=u,scale=640:400:flags=bicubic",
                          "-frames:v", "1"});
  // The view jumps 4 px right and 2 px down on odd frames: content moves −4, −2 then back.
  std::string clip = vltest::make_clip(
      "shake_jitter.mkv", {"-loop", "1", "-framerate", "25", "-i", still, "-t", "2", "-vf",
                           "crop=384:216:x='40+4*mod(n\\,2)':y='30+2*mod(n\\,2)'", "-c:v", "ffv1"});
  auto args = shake_decoder_args(0, 2, 216, false, {"-autorotate", "1", "-i", clip});
  auto r = measure_shake(vltest::stage_dir() + "/vl-analysis", args, 216);
  ASSERT_TRUE(r.ok()) << r.error();
  // Two seconds at 25 frames per second are 50 frames and therefore 49 pairs.
  ASSERT_EQ(r->pairs.size(), 49u);
  EXPECT_EQ(r->identical_frames, 0u);
  for (size_t i = 0; i < r->pairs.size(); ++i) {
    // Pair 0 goes from an even to an odd frame: the view steps 4 right and 2 down, so the content
    // moves -4 and -2 pixels, or -20 and -10 in output units.
    double sign = i % 2 == 0 ? -1 : 1;
    EXPECT_NEAR(r->pairs[i].dx, sign * 20, 1.0) << i;
    EXPECT_NEAR(r->pairs[i].dy, sign * 10, 1.0) << i;
  }
  auto series = shake_series(r->pairs);
  EXPECT_EQ(series.size(), 49u);
  // Five alternating values of 20 and -20 average to 4 or -4, so the smoothed x changes by 8 from
  // pair to pair, well above this limit.
  EXPECT_GT(series[24], 5.0);

  // A stretch through the run context: frames 10 to 34 give 24 pairs, starting on an even frame.
  EngineRunContext ctx;
  ctx.analysis_program = vltest::stage_dir() + "/vl-analysis";
  auto part = shake_args(ShakeRequest{0.4, &ctx, clip, 1.0, 216}, false);
  ASSERT_TRUE(part.ok()) << part.error();
  ASSERT_EQ(part->pairs.size(), 24u);
  EXPECT_NEAR(part->pairs[0].dx, -20, 1.0);
  EXPECT_NEAR(part->pairs[1].dx, 20, 1.0);
  // The context started empty, so this entry, keyed by the program's path, was put there by the
  // call.
  EXPECT_EQ(ctx.decoder_is_modern.count(ctx.analysis_program), 1u);
  // The input arguments cannot be built: that error comes back unchanged.
  EngineRunContext broken;
  broken.analysis_program = "/nonexistent/vl-analysis";
  auto no_tool = shake_args(ShakeRequest{0, &broken, clip, 1.0, 216}, false);
  ASSERT_FALSE(no_tool.ok());
  // The text has no "shake decode failed: " prefix, because the failure came before the decode
  // itself began.
  EXPECT_EQ(no_tool.error(), "/nonexistent/vl-analysis failed to start: No such file or directory");

  auto missing = measure_shake(vltest::stage_dir() + "/vl-analysis",
                               shake_decoder_args(0, 2, 216, false, {"-i", clip + ".missing"}), 216);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("shake decode failed: "), std::string::npos);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace vl
