/*
 * Compares the field kernels and the threaded box blur with the library's plain code on synthetic
 * frames, counting cases and reporting differences as text lines. vl_kernel_check builds the
 * frames, runs the sum, search and range checks for each kernel level it is given, then checks the
 * blur once, since that does not depend on the level. A Check carries the callback and the counts
 * through these steps. The random generator's state is static and is reseeded before each random
 * fill, so runs repeat exactly, but two runs must not overlap in time.
 */
#include "kernel_check.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "boxblur.h"
#include "fieldkernels.h"
#include "motiondetect_internal.h"

/* The library's serial box blur passes (boxblur.c), the reference of the threaded ones. */
void boxblur_hori_C(unsigned char* dest, const unsigned char* src, int width, int height,
                    int dest_strive, int src_strive, int size);
void boxblur_vert_C(unsigned char* dest, const unsigned char* src, int width, int height,
                    int dest_strive, int src_strive, int size);
/* The threaded passes take the serial arguments plus a thread count, and must give the same bytes
   whatever that count is. */
void boxblur_hori_rows(unsigned char* dest, const unsigned char* src, int width, int height,
                       int dest_strive, int src_strive, int size, int threads);
void boxblur_vert_blocks(unsigned char* dest, const unsigned char* src, int width, int height,
                         int dest_strive, int src_strive, int size, int threads);

/* The stride is larger than the picture width, so code that steps by the width instead of the
   stride lands on other bytes and gives a different result. */
enum { W = 420, H = 330, STRIDE = 448 };

typedef struct {
  void (*report)(void* ctx, const char* line);
  void* ctx;
  VlKernelCheckCounts counts;
} Check;

/* Declared apart from its definition because GCC does not take the attribute on a definition in
   this position. It lets the compiler check the arguments from the third on against the format
   string. */
static void fail(Check* c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
static void fail(Check* c, const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  c->counts.failures++;
  /* Failures are counted without limit, but the callback gets just the first 40, so one broken
     kernel does not flood the output. The line lives on this function's stack: a callback that
     wants to keep it must copy it. */
  if (c->counts.failures <= 40) c->report(c->ctx, line);
}

static unsigned int lcg_state = 12345u;
static unsigned int next_random(void) {
  lcg_state = lcg_state * 1103515245u + 12345u;
  /* The low bits of this kind of generator repeat after very short periods (the lowest one simply
     alternates), so the bottom eight are thrown away and 24 remain. */
  return lcg_state >> 8;
}

/* Frames: structured noise, a flat grey, black, white, and a copy shifted by a known offset. */
typedef enum { FRAME_NOISE, FRAME_SMOOTH, FRAME_GREY, FRAME_BLACK, FRAME_WHITE, FRAME_COUNT } FrameKind;

/* Reseeding first makes a frame depend on its kind and seed alone, not on what was generated
   before. The padding between W and STRIDE is filled too, because three-byte pixels address rows
   by nearly the full stride. */
static void fill_frame(unsigned char* f, FrameKind kind, unsigned int seed) {
  lcg_state = seed;
  for (int y = 0; y < H; y++) {
    for (int x = 0; x < STRIDE; x++) {
      unsigned char v;
      switch (kind) {
        case FRAME_NOISE: v = (unsigned char)(next_random() & 0xFF); break;
        case FRAME_SMOOTH: v = (unsigned char)((x * 3 + y * 5 + (next_random() & 15)) & 0xFF); break;
        case FRAME_GREY: v = 128; break;
        case FRAME_BLACK: v = 0; break;
        default: v = 255; break;
      }
      f[y * STRIDE + x] = v;
    }
  }
}

/* The running sums of the reference after each row (after[i] after row i). */
static void row_sums(const unsigned char* a, const unsigned char* b, int stride, int width, int rows,
                     unsigned int* after) {
  /* The sum stays far from overflow: the largest case, 100 rows of 300 bytes, reaches at most
     7,650,000. */
  unsigned int sum = 0;
  for (int r = 0; r < rows; r++) {
    for (int k = 0; k < width; k++) {
      int d = (int)a[r * stride + k] - (int)b[r * stride + k];
      sum += (unsigned int)(d < 0 ? -d : d);
    }
    after[r] = sum;
  }
}

/* The library's loop over the first `rows` rows of a field, from the running sums: it stops after
 * the first row whose running sum is above the threshold. */
static unsigned int reference_rows(const unsigned int* after, int rows, unsigned int threshold) {
  /* Being equal to the threshold does not stop the loop. With running sums 10, 25, 40, a threshold
     of 20 returns 25, while 25 goes on and returns 40. */
  for (int r = 0; r < rows; r++)
    if (after[r] > threshold) return after[r];
  return after[rows - 1];
}

/* Thresholds around a field's sums over `rows` rows: none, zero, the full sum and its neighbours,
 * a few rows' running sums (at one the reference goes on; one below, it stops after that row),
 * and half the full sum. */
static int sad_thresholds(const unsigned int* after, int rows, unsigned int thresholds[16]) {
  unsigned int full = after[rows - 1];
  int n = 0;
  thresholds[n++] = UINT_MAX;
  thresholds[n++] = 0;
  thresholds[n++] = full;
  /* Subtracting from an unsigned zero would wrap to UINT_MAX, which is already in the list; the
     same guard is used in the loop below. */
  if (full > 0) thresholds[n++] = full - 1;
  thresholds[n++] = full + 1;
  /* The step is more than a quarter of the rows, so the loop runs at most four times. Five fixed
     entries, eight from here and the half sum make 14, within the array's 16. */
  for (int r = 0; r < rows && n < 14; r += rows / 4 + 1) {
    thresholds[n++] = after[r];
    if (after[r] > 0) thresholds[n++] = after[r] - 1;
  }
  thresholds[n++] = full / 2;
  return n;
}

/* One comparison of the field's first `rows` rows. A square field is checked against the
 * library's own comparison (and the running sums against it); fewer rows, which the library never
 * asks for but which run the kernels' odd-row and part-group steps, against its loop over those
 * rows. */
static void check_sad_case(Check* c, const vsFieldKernels* k, unsigned char* f1, unsigned char* f2,
                           const Field* field, int rows, const unsigned int* after, int bpp, int dx,
                           int dy, unsigned int threshold, const char* what) {
  /* Image widths in pixels, as the library passes them: the stride divided by the pixel size. */
  int width = STRIDE / bpp;
  unsigned int ref = reference_rows(after, rows, threshold);
  if (rows == field->size) {
    unsigned int library = compareSubImg_thr(f1, f2, field, width, width, H, bpp, dx, dy, threshold);
    if (library != ref)
      fail(c, "the running sums of size %d, %d bytes per pixel, threshold %u give %u, the library %u",
           field->size, bpp, threshold, ref, library);
    /* After a disagreement is reported, the library's value takes over, so a mistake in the
       running sums does not also count against the kernel. */
    ref = library;
  }
  int s2 = field->size / 2;
  /* A field is given by its centre, so its first byte lies half a size up and left. With three
     bytes per pixel the width is 448 / 3 = 149, and rows are 447 bytes apart, not 448. */
  const unsigned char* p1 = f1 + ((field->x - s2) + (field->y - s2) * width) * bpp;
  const unsigned char* p2 = f2 + ((field->x - s2 + dx) + (field->y - s2 + dy) * width) * bpp;
  unsigned int got = k->sad(p1, width * bpp, p2, width * bpp, field->size * bpp, rows, threshold);
  c->counts.cases++;
  /* A sum up to the threshold must match exactly. Above it, any value over the threshold will do,
     because a kernel may test less often than after every row: for running sums 10, 25, 40 and
     threshold 20, both 25 and 40 pass, but 20 does not. */
  int ok = ref <= threshold ? got == ref : got > threshold;
  if (!ok)
    fail(c, "%s sad, %s: size %d, %d rows, %d bytes per pixel, field at (%d, %d), offset (%d, %d), "
            "threshold %u: the reference gives %u, the kernel %u",
         k->name, what, field->size, rows, bpp, field->x, field->y, dx, dy, threshold, ref, got);
}

static void check_sad(Check* c, const vsFieldKernels* k, unsigned char* frames[FRAME_COUNT],
                      unsigned char* shifted) {
  static const int sizes[] = {16, 32, 48, 64, 80, 96, 112, 128, 144, 1, 3, 7, 15, 17, 31, 33, 50, 100, 127};
  static const int offsets[][2] = {{0, 0}, {1, 0}, {0, 1}, {-1, -1}, {6, -6}, {-13, 7}, {16, 16}, {-16, 3}};
  unsigned int after[256];
  for (size_t si = 0; si < sizeof sizes / sizeof sizes[0]; si++) {
    for (int bpp = 1; bpp <= 3; bpp += 2) {
      int size = sizes[si];
      int width = STRIDE / bpp;
      /* Offsets reach 16 pixels, so a margin of 17 on both sides keeps the shifted field inside
         the frame. At three bytes per pixel, size 100 needs 402 bytes and runs; size 112 needs 438
         and is skipped. */
      if (size * bpp + 2 * 17 * bpp >= W || size + 2 * 17 >= H) continue;
      int s2 = size / 2;
      /* Field centres: near the top left, odd positions (unaligned rows), near the bottom right. */
      int centres[][2] = {{s2 + 17, s2 + 17}, {s2 + 17 + 5, s2 + 17 + 3},
                          {width - size + s2 - 17 - 1, H - size + s2 - 17 - 1}};
      /* The square field, one row short, and an odd count that ends in a part group. */
      int row_counts[] = {size, size - 1, (size / 2) | 1};
      for (int ci = 0; ci < 3; ci++) {
        Field field = {centres[ci][0], centres[ci][1], size};
        for (size_t oi = 0; oi < sizeof offsets / sizeof offsets[0]; oi++) {
          int dx = offsets[oi][0], dy = offsets[oi][1];
          for (int pair = 0; pair < 6; pair++) {
            unsigned char *a, *b;
            const char* what;
            switch (pair) {
              case 0: a = frames[FRAME_NOISE]; b = shifted; what = "noise against its shifted copy"; break;
              case 1: a = frames[FRAME_NOISE]; b = frames[FRAME_SMOOTH]; what = "noise against a ramp"; break;
              case 2: a = frames[FRAME_SMOOTH]; b = frames[FRAME_SMOOTH]; what = "a ramp against itself"; break;
              case 3: a = frames[FRAME_BLACK]; b = frames[FRAME_WHITE]; what = "black against white"; break;
              case 4: a = frames[FRAME_WHITE]; b = frames[FRAME_BLACK]; what = "white against black"; break;
              default: a = frames[FRAME_GREY]; b = frames[FRAME_GREY]; what = "grey against grey"; break;
            }
            const unsigned char* p1 = a + ((field.x - s2) + (field.y - s2) * width) * bpp;
            const unsigned char* p2 = b + ((field.x - s2 + dx) + (field.y - s2 + dy) * width) * bpp;
            /* Computed once over the full field: a smaller row count uses the first entries of the
               same array. */
            row_sums(p1, p2, width * bpp, size * bpp, size, after);
            for (int ri = 0; ri < 3; ri++) {
              int rows = row_counts[ri];
              /* Drops empty and repeated row counts. Size 1 gives 1, 0, 1 and keeps the first;
                 size 16 gives 16, 15, 9 and keeps all three. */
              if (rows < 1 || (ri > 0 && rows == size) || (ri > 1 && rows == row_counts[1])) continue;
              unsigned int thresholds[16];
              int n = sad_thresholds(after, rows, thresholds);
              for (int t = 0; t < n; t++)
                check_sad_case(c, k, a, b, &field, rows, after, bpp, dx, dy, thresholds[t], what);
            }
          }
        }
      }
    }
  }
}

/* The search over a list of shifts, against the library's loop of comparisons one by one: the
 * same shift kept (the first of equal sums) and the same least error, from several starting
 * thresholds, over frames where sums differ, tie everywhere (grey) or mostly exceed the best. */
static void check_search(Check* c, const vsFieldKernels* k, unsigned char* frames[FRAME_COUNT],
                         unsigned char* shifted) {
  static const int sizes[] = {16, 32, 48, 80, 112, 1, 7, 15, 17, 33};
  /* (6, -6) occurs three times and (0, 0) twice, so equal sums arise on every frame pair and a
     kernel that keeps a later duplicate is caught. */
  static const int shifts[][2] = {{0, 0}, {6, -6}, {1, 0}, {0, 1}, {-1, -1}, {6, -6}, {-13, 7},
                                  {16, 16}, {-16, 3}, {5, -6}, {6, -5}, {7, -7}, {2, 2}, {-3, 4},
                                  {0, 0}, {12, -12}, {-8, -8}, {9, 1}, {6, -6}, {4, -4}};
  const int count = (int)(sizeof shifts / sizeof shifts[0]);
  for (size_t si = 0; si < sizeof sizes / sizeof sizes[0]; si++) {
    int size = sizes[si], s2 = size / 2;
    if (size + 2 * 17 >= W || size + 2 * 17 >= H) continue;
    int centres[][2] = {{s2 + 17, s2 + 17}, {s2 + 17 + 5, s2 + 17 + 3},
                        {W - size + s2 - 17 - 1, H - size + s2 - 17 - 1}};
    for (int ci = 0; ci < 3; ci++) {
      Field field = {centres[ci][0], centres[ci][1], size};
      for (int pair = 0; pair < 4; pair++) {
        unsigned char* a = pair == 3 ? frames[FRAME_GREY] : frames[FRAME_NOISE];
        unsigned char* b = pair == 0 ? shifted : pair == 1 ? frames[FRAME_SMOOTH] : pair == 2 ? frames[FRAME_NOISE]
                                                                                        : frames[FRAME_GREY];
        unsigned int full0 = compareSubImg_thr(a, b, &field, STRIDE, STRIDE, H, 1, 0, 0, UINT_MAX);
        /* A start of 0 cannot be beaten, so the result must be -1 with the best unchanged.
           Starting at full0, the zero shift only ties and is not kept; at full0 + 1 it wins by
           one. */
        const unsigned int starts[] = {UINT_MAX, full0, full0 / 2, full0 + 1, 0};
        for (size_t ti = 0; ti < sizeof starts / sizeof starts[0]; ti++) {
          unsigned int ref_best = starts[ti];
          int ref_found = -1;
          for (int n = 0; n < count; n++) {
            unsigned int e = compareSubImg_thr(a, b, &field, STRIDE, STRIDE, H, 1, shifts[n][0], shifts[n][1],
                                               ref_best);
            /* The current best is also the threshold, so a comparison that stopped early returns
               more than it and cannot win. The strict test keeps the first of equal sums. */
            if (e < ref_best) {
              ref_best = e;
              ref_found = n;
            }
          }
          ptrdiff_t offsets[sizeof shifts / sizeof shifts[0]];
          /* A shift becomes one signed byte offset: (6, -6) gives 6 - 6 * 448 = -2682. This holds
             because the search is checked with one byte per pixel. */
          for (int n = 0; n < count; n++) offsets[n] = shifts[n][0] + (ptrdiff_t)shifts[n][1] * STRIDE;
          const unsigned char* p1 = a + (field.x - s2) + (field.y - s2) * STRIDE;
          const unsigned char* p2 = b + (field.x - s2) + (field.y - s2) * STRIDE;
          unsigned int best = starts[ti];
          /* best goes in as the threshold to beat and comes out as the least error, so both it and
             the returned index are compared. */
          int found = k->search(p1, STRIDE, p2, STRIDE, size, size, offsets, count, &best);
          c->counts.cases++;
          if (found != ref_found || best != ref_best)
            fail(c, "%s search: size %d, field at (%d, %d), frames %d, starting best %u: the library's "
                    "loop keeps shift %d with %u, the kernel %d with %u",
                 k->name, size, field.x, field.y, pair, starts[ti], ref_found, ref_best, found, best);
        }
      }
    }
  }
}

static void check_range(Check* c, const vsFieldKernels* k, unsigned char* frames[FRAME_COUNT],
                        unsigned char* spots) {
  static const int sizes[] = {16, 32, 48, 80, 112, 128, 1, 2, 5, 15, 17, 33, 63, 65, 100, 200};
  for (size_t si = 0; si < sizeof sizes / sizeof sizes[0]; si++) {
    int size = sizes[si];
    int s2 = size / 2;
    /* No shift is applied here, so fields need no margin: the first one starts exactly at the
       frame's top left corner. */
    int centres[][2] = {{s2, s2}, {s2 + 3, s2 + 1}, {W - size + s2 - 1, H - size + s2 - 1},
                        {W / 2, H / 2}};
    for (int ci = 0; ci < 4; ci++) {
      Field field = {centres[ci][0], centres[ci][1], size};
      /* The extra turn past the last frame kind uses the spots frame. */
      for (int fi = 0; fi <= FRAME_COUNT; fi++) {
        unsigned char* f = fi < FRAME_COUNT ? frames[fi] : spots;
        double ref = contrastSubImg(f, &field, STRIDE, H, 1);
        const unsigned char* p = f + (field.x - s2) + (field.y - s2) * STRIDE;
        unsigned char lo, hi, clo, chi;
        k->range(p, STRIDE, size, size, &lo, &hi);
        vsFieldRange_c(p, STRIDE, size, size, &clo, &chi);
        /* The 0.1 keeps the division defined on a black field, where both bounds are 0. The result
           is compared exactly with the reference, so the form of this expression matters. */
        double got = (hi - lo) / (hi + lo + 0.1);
        c->counts.cases++;
        /* The contrast alone is not enough: a range of 5..5 and one of 7..7 both give 0, so the
           bounds are compared with the C kernel's as well. */
        if (got != ref || lo != clo || hi != chi)
          fail(c, "%s contrast: size %d, field at (%d, %d), frame %d: the reference gives %.17g "
                  "(range %d..%d), the kernel %.17g (range %d..%d)",
               k->name, size, field.x, field.y, fi, ref, clo, chi, got, lo, hi);
      }
    }
  }
}

static void check_boxblur(Check* c, unsigned char* frames[FRAME_COUNT]) {
  static const int dims[][2] = {{W, H}, {W - 1, H - 3}, {129, 61}, {300, 17}, {17, 200}};
  static const int sizes[] = {3, 5, 7, 13, 31};
  static const int threads[] = {1, 2, 3, 8};
  size_t bytes = (size_t)STRIDE * H;
  unsigned char* tmp_ref = malloc(bytes);
  unsigned char* out_ref = malloc(bytes);
  unsigned char* tmp = malloc(bytes);
  unsigned char* out = malloc(bytes);
  for (size_t di = 0; di < sizeof dims / sizeof dims[0]; di++) {
    for (size_t zi = 0; zi < sizeof sizes / sizeof sizes[0]; zi++) {
      int w = dims[di][0], h = dims[di][1], size = sizes[zi];
      /* Skips blurs wider than half the picture in either direction: at 300x17 the limit is 8, so
         sizes 3, 5 and 7 run. */
      if (size > w / 2 || size > h / 2) continue;
      for (int fi = 0; fi < 2; fi++) {
        const unsigned char* src = frames[fi == 0 ? FRAME_NOISE : FRAME_SMOOTH];
        memset(out_ref, 0, bytes);
        boxblur_hori_C(tmp_ref, src, w, h, STRIDE, STRIDE, size);
        boxblur_vert_C(out_ref, tmp_ref, w, h, STRIDE, STRIDE, size);
        for (size_t ti = 0; ti < sizeof threads / sizeof threads[0]; ti++) {
          memset(out, 0, bytes);
          boxblur_hori_rows(tmp, src, w, h, STRIDE, STRIDE, size, threads[ti]);
          /* Reads the threaded horizontal result, not the serial one, so the two threaded passes
             are tested as a chain. */
          boxblur_vert_blocks(out, tmp, w, h, STRIDE, STRIDE, size, threads[ti]);
          c->counts.cases++;
          for (int y = 0; y < h; y++) {
            /* Both passes are compared, which catches a horizontal error that the vertical pass
               would smooth away. Bytes beyond the width are left out, since tmp holds no defined
               values there. */
            if (memcmp(out + y * STRIDE, out_ref + y * STRIDE, (size_t)w) != 0 ||
                memcmp(tmp + y * STRIDE, tmp_ref + y * STRIDE, (size_t)w) != 0) {
              fail(c, "box blur %dx%d, size %d, %d threads: row %d differs from the serial blur",
                   w, h, size, threads[ti], y);
              /* One differing row settles the case, so it adds a single failure. */
              break;
            }
          }
        }
      }
    }
  }
  free(tmp_ref);
  free(out_ref);
  free(tmp);
  free(out);
}

VlKernelCheckCounts vl_kernel_check(void (*report)(void* ctx, const char* line), void* ctx) {
  Check c;
  /* Zeroing matters beyond the counters: the list of level names must start as an empty string for
     strlen below. */
  memset(&c, 0, sizeof c);
  c.report = report;
  c.ctx = ctx;
  size_t bytes = (size_t)STRIDE * H;
  unsigned char* frames[FRAME_COUNT];
  for (int i = 0; i < FRAME_COUNT; i++) {
    frames[i] = malloc(bytes);
    fill_frame(frames[i], (FrameKind)i, 777u + (unsigned int)i);
  }
  /* The noise moved by (6, -6) and lightly changed: the offset (6, -6) gives a small sum. */
  unsigned char* shifted = malloc(bytes);
  lcg_state = 99u;
  for (int y = 0; y < H; y++)
    for (int x = 0; x < STRIDE; x++) {
      /* The noise pixel at (100, 100) lands at (106, 94), which is the offset (6, -6). Places
         whose source falls outside the frame start from 0. The change of at most 2 per pixel keeps
         the sum at the right offset small but not zero. */
      int sx = x - 6, sy = y + 6;
      int v = (sx >= 0 && sy < H) ? frames[FRAME_NOISE][sy * STRIDE + sx] : 0;
      v += (int)(next_random() % 5) - 2;
      shifted[y * STRIDE + x] = (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  /* Grey with one dark and one bright pixel at scattered places: the range must find them. */
  unsigned char* spots = malloc(bytes);
  memset(spots, 120, bytes);
  lcg_state = 5u;
  /* Even turns write 250 and odd ones 3; a place hit twice keeps the later value. A field that
     contains both has the range 3..250. */
  for (int i = 0; i < 400; i++) spots[next_random() % bytes] = (unsigned char)(i % 2 ? 3 : 250);

  for (int level = VS_KERNELS_C; level <= VS_KERNELS_NEON; level++) {
    const vsFieldKernels* k = vsFieldKernelsAt((vsKernelLevel)level);
    /* A null table means there are no kernels to run at this level, so it is passed over without a
       failure and is missing from the list of names. */
    if (!k) continue;
    size_t used = strlen(c.counts.levels);
    /* Appends the name at the end of the list, with a space before all but the first; the
       remaining size bounds the write. */
    snprintf(c.counts.levels + used, sizeof c.counts.levels - used, "%s%s", used ? " " : "", k->name);
    check_sad(&c, k, frames, shifted);
    check_search(&c, k, frames, shifted);
    check_range(&c, k, frames, spots);
  }
  check_boxblur(&c, frames);

  for (int i = 0; i < FRAME_COUNT; i++) free(frames[i]);
  free(shifted);
  free(spots);
  /* The counts are returned by value. The failure count can exceed the number of lines reported,
     so callers should judge by the count. */
  return c.counts;
}
