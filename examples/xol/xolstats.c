/* xolstats: an ordinary C library, written without any knowledge of halvod,
 * that xolstats.xol binds. Plain C signatures: arrays as pointer and length,
 * caller-sized output arrays, out parameters, status returns, texts, and an
 * object with per-handle state (a running sample record). */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#define XS_EXPORT __declspec(dllexport)
#else
#define XS_EXPORT __attribute__((visibility("default")))
#endif

/* Objects alive now: lets a test see that every constructed one is freed. */
static int32_t live_objects = 0;

XS_EXPORT const char* xs_version(void) { return "xolstats 1.0"; }

XS_EXPORT int32_t xs_live_objects(void) { return live_objects; }

/* Mean of n samples; 0 for none. */
XS_EXPORT double xs_mean(const double* x, int32_t n) {
  double sum = 0.0;
  int32_t k;
  if (n <= 0) return 0.0;
  for (k = 0; k < n; ++k) sum += x[k];
  return sum / n;
}

/* out[k] = x[k] * factor for k < n. */
XS_EXPORT void xs_scale(const double* x, int32_t n, double factor, double* out) {
  int32_t k;
  for (k = 0; k < n; ++k) out[k] = x[k] * factor;
}

/* Running sum in place; answers 0. */
XS_EXPORT int32_t xs_cumsum(double* x, int32_t n) {
  int32_t k;
  for (k = 1; k < n; ++k) x[k] += x[k - 1];
  return 0;
}

/* out[k] = start + k * step for k < n. */
XS_EXPORT void xs_ramp(int32_t n, double start, double step, double* out) {
  int32_t k;
  for (k = 0; k < n; ++k) out[k] = start + k * step;
}

/* Counts of x in `bins` equal bins over [lo, hi); values outside are not
 * counted. Answers 0, or -1 when bins < 1 or hi <= lo. */
XS_EXPORT int32_t xs_histogram(const double* x, size_t n, double lo, double hi, int32_t bins,
                               int32_t* counts) {
  size_t k;
  if (bins < 1 || !(hi > lo)) return -1;
  for (k = 0; k < n; ++k) {
    double f = (x[k] - lo) / (hi - lo);
    if (f >= 0.0 && f < 1.0) counts[(int32_t)(f * bins)] += 1;
  }
  return 0;
}

/* Smallest and largest of n > 0 samples; answers 0, or 1 for no samples. */
XS_EXPORT int32_t xs_minmax(const double* x, int32_t n, double* min, double* max) {
  int32_t k;
  if (n <= 0) return 1;
  *min = *max = x[0];
  for (k = 1; k < n; ++k) {
    if (x[k] < *min) *min = x[k];
    if (x[k] > *max) *max = x[k];
  }
  return 0;
}

/* Sum of the bytes modulo 256. */
XS_EXPORT uint8_t xs_checksum(const uint8_t* bytes, size_t n) {
  uint8_t sum = 0;
  size_t k;
  for (k = 0; k < n; ++k) sum = (uint8_t)(sum + bytes[k]);
  return sum;
}

/* Narrow and wide integers, for the conversion rules. */
XS_EXPORT int16_t xs_twice16(int16_t x) { return (int16_t)(x * 2); }
XS_EXPORT int64_t xs_square64(int64_t x) { return x * x; }
XS_EXPORT uint32_t xs_next32(uint32_t x) { return x + 1u; }
XS_EXPORT float xs_halve(float x) { return x / 2.0f; }

/* Counts the occurrences of c (its first byte) in text. */
XS_EXPORT int32_t xs_count(const char* text, const char* c) {
  int32_t n = 0;
  for (; *text != '\0'; ++text) n += *text == c[0];
  return n;
}

/* Writes a one-line summary of x into buf (cap bytes with its zero byte). */
XS_EXPORT void xs_describe(const double* x, int32_t n, char* buf, int32_t cap) {
  snprintf(buf, (size_t)cap, "%d samples, mean %g", (int)n, xs_mean(x, n));
}

/* Copies `in` upper-cased into `out`, which holds `cap` bytes: at most
   cap - 1 characters and the zero byte. The function trusts `cap`. */
XS_EXPORT void xs_upper(const char* in, char* out, size_t cap) {
  size_t k = 0;
  if (cap == 0) return;
  for (; in[k] != '\0' && k + 1 < cap; ++k) {
    out[k] = (in[k] >= 'a' && in[k] <= 'z') ? (char)(in[k] - 'a' + 'A') : in[k];
  }
  out[k] = '\0';
}

/* Packs `in` by dropping each byte equal to the one before it, into `out`
   of *used bytes; sets *used to the bytes written. Answers 0, or 1 (and
   writes nothing) when `out` is too small. */
XS_EXPORT int32_t xs_pack(const uint8_t* in, int32_t n, uint8_t* out, size_t* used) {
  size_t need = 0;
  int32_t k;
  for (k = 0; k < n; ++k) need += (k == 0 || in[k] != in[k - 1]) ? 1 : 0;
  if (need > *used) return 1;
  need = 0;
  for (k = 0; k < n; ++k) {
    if (k == 0 || in[k] != in[k - 1]) out[need++] = in[k];
  }
  *used = need;
  return 0;
}

/* A record of samples: count, running mean and the last `capacity` values. */
typedef struct xs_record {
  int64_t count;
  double mean;
  int32_t capacity;
  double* last; /* ring of the newest samples */
} xs_record;

XS_EXPORT xs_record* xs_record_new(int32_t capacity) {
  xs_record* r;
  if (capacity < 1) return NULL;
  r = (xs_record*)calloc(1, sizeof(xs_record));
  if (r == NULL) return NULL;
  r->last = (double*)calloc((size_t)capacity, sizeof(double));
  if (r->last == NULL) {
    free(r);
    return NULL;
  }
  r->capacity = capacity;
  ++live_objects;
  return r;
}

XS_EXPORT void xs_record_free(xs_record* r) {
  if (r == NULL) return;
  free(r->last);
  free(r);
  --live_objects;
}

XS_EXPORT void xs_record_add(xs_record* r, const double* x, int32_t n) {
  int32_t k;
  for (k = 0; k < n; ++k) {
    r->last[r->count % r->capacity] = x[k];
    r->count += 1;
    r->mean += (x[k] - r->mean) / (double)r->count;
  }
}

XS_EXPORT int64_t xs_record_count(const xs_record* r) { return r->count; }
XS_EXPORT double xs_record_mean(const xs_record* r) { return r->mean; }

/* The newest n samples, oldest first, into out; zeros where fewer were added
 * or kept. Answers how many were written. */
XS_EXPORT int32_t xs_record_last(const xs_record* r, double* out, int32_t n) {
  int64_t kept = r->count < r->capacity ? r->count : r->capacity;
  int32_t k, m = (int32_t)(kept < n ? kept : n);
  for (k = 0; k < m; ++k) {
    int64_t index = r->count - m + k;
    out[k] = r->last[index % r->capacity];
  }
  return m;
}

XS_EXPORT void xs_record_reset(xs_record* r) {
  r->count = 0;
  r->mean = 0.0;
  memset(r->last, 0, (size_t)r->capacity * sizeof(double));
}
