/* dsp: a stateless native library of signal-processing methods, type "Dsp".
 * Written in plain C against halvo_native.h as any library author would. */
#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "halvo_native.h"

#define P(i) (call->params[i])

static const double kPi = 3.14159265358979323846;

/* Gain(Double x, Double g) -> Double: x * g. */
static int Gain(halvo_call* call) {
  call->ret->d = P(0).d * P(1).d;
  return 0;
}

/* Mac(Double a, Double b, Double c) -> Double: a * b + c. */
static int Mac(halvo_call* call) {
  call->ret->d = P(0).d * P(1).d + P(2).d;
  return 0;
}

/* Fir(Double[] x, Double[] taps) -> Double[]: y[n] = sum_k taps[k] * x[n-k],
 * as many outputs as inputs (the signal starts from rest). */
static int Fir(halvo_call* call) {
  const double* x = (const double*)P(0).data;
  const double* h = (const double*)P(1).data;
  size_t n = P(0).count, taps = P(1).count, i, k;
  double* y;
  if (taps == 0) {
    call->fail(call, "Fir needs at least one tap");
    return 1;
  }
  y = (double*)call->alloc_array(call, call->ret, n);
  if (y == NULL) {
    call->fail(call, "Fir: out of memory");
    return 1;
  }
  for (i = 0; i < n; ++i) {
    double acc = 0.0;
    for (k = 0; k < taps && k <= i; ++k) acc += h[k] * x[i - k];
    y[i] = acc;
  }
  return 0;
}

/* Spectrum(Complex[] x) -> Complex[]: the discrete Fourier transform,
 * X[k] = sum_n x[n] e^(-2 pi i k n / N). */
static int Spectrum(halvo_call* call) {
  const halvo_complex* x = (const halvo_complex*)P(0).data;
  size_t n = P(0).count, k, j;
  halvo_complex* out;
  if (n > 65536) {
    call->fail(call, "Spectrum: at most 65536 points");
    return 1;
  }
  out = (halvo_complex*)call->alloc_array(call, call->ret, n);
  if (out == NULL) {
    call->fail(call, "Spectrum: out of memory");
    return 1;
  }
  for (k = 0; k < n; ++k) {
    double re = 0.0, im = 0.0;
    for (j = 0; j < n; ++j) {
      double a = -2.0 * kPi * (double)((k * j) % n) / (double)n;
      re += x[j].re * cos(a) - x[j].im * sin(a);
      im += x[j].re * sin(a) + x[j].im * cos(a);
    }
    out[k].re = re;
    out[k].im = im;
  }
  return 0;
}

/* Threshold(Double[] x, Double level) -> Bool[]: x[i] > level. */
static int Threshold(halvo_call* call) {
  const double* x = (const double*)P(0).data;
  size_t n = P(0).count, i;
  unsigned char* out = (unsigned char*)call->alloc_array(call, call->ret, n);
  if (out == NULL) {
    call->fail(call, "Threshold: out of memory");
    return 1;
  }
  for (i = 0; i < n; ++i) out[i] = x[i] > P(1).d ? 1 : 0;
  return 0;
}

/* Indices(Bool[] mask) -> Int32[]: the positions that are true. */
static int Indices(halvo_call* call) {
  const unsigned char* mask = (const unsigned char*)P(0).data;
  size_t n = P(0).count, i, found = 0;
  int32_t* out;
  for (i = 0; i < n; ++i) found += mask[i] ? 1 : 0;
  out = (int32_t*)call->alloc_array(call, call->ret, found);
  if (out == NULL) {
    call->fail(call, "Indices: out of memory");
    return 1;
  }
  for (i = 0, found = 0; i < n; ++i) {
    if (mask[i]) out[found++] = (int32_t)i;
  }
  return 0;
}

/* Checksum(Byte[] data, out Byte parity) -> Int32: the sum of the bytes, and
 * their exclusive or. */
static int Checksum(halvo_call* call) {
  const unsigned char* p = (const unsigned char*)P(0).data;
  size_t n = P(0).count, i;
  int32_t sum = 0;
  unsigned char x = 0;
  for (i = 0; i < n; ++i) {
    sum += p[i];
    x ^= p[i];
  }
  P(1).byte = x;
  call->ret->i = sum;
  return 0;
}

/* Invert(inout Byte[] data): every byte complemented in place. */
static int Invert(halvo_call* call) {
  unsigned char* p = (unsigned char*)P(0).data;
  size_t i;
  for (i = 0; i < P(0).count; ++i) p[i] = (unsigned char)~p[i];
  return 0;
}

/* Describe(String text) -> String: the text upper-cased with its length. */
static int Describe(halvo_call* call) {
  char buffer[512];
  size_t n = P(0).text_len, i;
  if (n > 400) {
    call->fail(call, "Describe: text longer than 400 characters");
    return 1;
  }
  for (i = 0; i < n; ++i) buffer[i] = (char)toupper((unsigned char)P(0).text[i]);
  snprintf(buffer + n, sizeof(buffer) - n, " (%u characters)", (unsigned)n);
  return call->set_text(call, call->ret, buffer);
}

/* Split(String text, String separator) -> String[]: the pieces between separators. */
static int Split(halvo_call* call) {
  const char* text = P(0).text;
  const char* sep = P(1).text;
  size_t seplen = P(1).text_len, pieces = 1, k;
  const char* at;
  char piece[256];
  if (seplen == 0) {
    call->fail(call, "Split: empty separator");
    return 1;
  }
  for (at = strstr(text, sep); at != NULL; at = strstr(at + seplen, sep)) ++pieces;
  if (call->alloc_array(call, call->ret, pieces) == NULL) {
    call->fail(call, "Split: out of memory");
    return 1;
  }
  for (k = 0; k < pieces; ++k) {
    const char* end = strstr(text, sep);
    size_t len = end != NULL ? (size_t)(end - text) : strlen(text);
    if (len >= sizeof(piece)) {
      call->fail(call, "Split: piece longer than 255 characters");
      return 1;
    }
    memcpy(piece, text, len);
    piece[len] = '\0';
    call->set_element_text(call, call->ret, k, piece);
    text = end != NULL ? end + seplen : text + len;
  }
  return 0;
}

/* Clip(inout Double x, Double lo, Double hi) -> Bool: x limited to [lo, hi];
 * answers whether it had to be changed. */
static int Clip(halvo_call* call) {
  double x = P(0).d;
  if (P(1).d > P(2).d) {
    call->fail(call, "Clip: lo is above hi");
    return 1;
  }
  P(0).d = x < P(1).d ? P(1).d : (x > P(2).d ? P(2).d : x);
  call->ret->flag = P(0).d != x;
  return 0;
}

/* Conjugate(Complex z) -> Complex. */
static int Conjugate(halvo_call* call) {
  call->ret->c.re = P(0).c.re;
  call->ret->c.im = -P(0).c.im;
  return 0;
}

/* Normalize(inout Double[] x, out Double peak): x divided by its largest
 * magnitude, which is answered as peak. An all-zero signal stays as it is. */
static int Normalize(halvo_call* call) {
  double* x = (double*)P(0).data;
  double peak = 0.0;
  size_t i, n = P(0).count;
  for (i = 0; i < n; ++i) peak = fabs(x[i]) > peak ? fabs(x[i]) : peak;
  if (peak > 0.0) {
    for (i = 0; i < n; ++i) x[i] /= peak;
  }
  P(1).d = peak;
  return 0;
}

/* Ramp(Int32 n) -> Double[]: 0, 1, ..., n-1. */
static int Ramp(halvo_call* call) {
  int32_t n = P(0).i, i;
  double* out;
  if (n < 0) {
    call->fail(call, "Ramp: n must not be negative");
    return 1;
  }
  out = (double*)call->alloc_array(call, call->ret, (size_t)n);
  if (out == NULL) {
    call->fail(call, "Ramp: cannot allocate that many elements");
    return 1;
  }
  for (i = 0; i < n; ++i) out[i] = (double)i;
  return 0;
}

/* Fail(String message): always fails with the message. */
static int Fail(halvo_call* call) {
  call->fail(call, P(0).text);
  return 1;
}

#define IN(name, type) \
  { name, type, 0, HALVO_IN }
#define IN_ARRAY(name, type) \
  { name, type, 1, HALVO_IN }
#define RET(type) \
  { "", type, 0, HALVO_OUT }
#define RET_ARRAY(type) \
  { "", type, 1, HALVO_OUT }
#define NO_RET \
  { "", HALVO_NONE, 0, HALVO_OUT }
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

static const halvo_param kGain[] = {IN("x", HALVO_DOUBLE), IN("g", HALVO_DOUBLE)};
static const halvo_param kMac[] = {IN("a", HALVO_DOUBLE), IN("b", HALVO_DOUBLE),
                                   IN("c", HALVO_DOUBLE)};
static const halvo_param kFir[] = {IN_ARRAY("x", HALVO_DOUBLE), IN_ARRAY("taps", HALVO_DOUBLE)};
static const halvo_param kSpectrum[] = {IN_ARRAY("x", HALVO_COMPLEX)};
static const halvo_param kThreshold[] = {IN_ARRAY("x", HALVO_DOUBLE), IN("level", HALVO_DOUBLE)};
static const halvo_param kIndices[] = {IN_ARRAY("mask", HALVO_BOOL)};
static const halvo_param kChecksum[] = {IN_ARRAY("data", HALVO_BYTE),
                                        {"parity", HALVO_BYTE, 0, HALVO_OUT}};
static const halvo_param kInvert[] = {{"data", HALVO_BYTE, 1, HALVO_INOUT}};
static const halvo_param kDescribe[] = {IN("text", HALVO_STRING)};
static const halvo_param kSplit[] = {IN("text", HALVO_STRING), IN("separator", HALVO_STRING)};
static const halvo_param kClip[] = {
    {"x", HALVO_DOUBLE, 0, HALVO_INOUT}, IN("lo", HALVO_DOUBLE), IN("hi", HALVO_DOUBLE)};
static const halvo_param kConjugate[] = {IN("z", HALVO_COMPLEX)};
static const halvo_param kNormalize[] = {{"x", HALVO_DOUBLE, 1, HALVO_INOUT},
                                         {"peak", HALVO_DOUBLE, 0, HALVO_OUT}};
static const halvo_param kRamp[] = {IN("n", HALVO_INT32)};
static const halvo_param kFail[] = {IN("message", HALVO_STRING)};

static const halvo_method kMethods[] = {
    {"Gain", Gain, kGain, COUNT(kGain), RET(HALVO_DOUBLE)},
    {"Mac", Mac, kMac, COUNT(kMac), RET(HALVO_DOUBLE)},
    {"Fir", Fir, kFir, COUNT(kFir), RET_ARRAY(HALVO_DOUBLE)},
    {"Spectrum", Spectrum, kSpectrum, COUNT(kSpectrum), RET_ARRAY(HALVO_COMPLEX)},
    {"Threshold", Threshold, kThreshold, COUNT(kThreshold), RET_ARRAY(HALVO_BOOL)},
    {"Indices", Indices, kIndices, COUNT(kIndices), RET_ARRAY(HALVO_INT32)},
    {"Checksum", Checksum, kChecksum, COUNT(kChecksum), RET(HALVO_INT32)},
    {"Invert", Invert, kInvert, COUNT(kInvert), NO_RET},
    {"Describe", Describe, kDescribe, COUNT(kDescribe), RET(HALVO_STRING)},
    {"Split", Split, kSplit, COUNT(kSplit), RET_ARRAY(HALVO_STRING)},
    {"Clip", Clip, kClip, COUNT(kClip), RET(HALVO_BOOL)},
    {"Conjugate", Conjugate, kConjugate, COUNT(kConjugate), RET(HALVO_COMPLEX)},
    {"Normalize", Normalize, kNormalize, COUNT(kNormalize), NO_RET},
    {"Ramp", Ramp, kRamp, COUNT(kRamp), RET_ARRAY(HALVO_DOUBLE)},
    {"Fail", Fail, kFail, COUNT(kFail), NO_RET},
};

static const halvo_type_desc kTypes[] = {{"Dsp", NULL, NULL, kMethods, COUNT(kMethods)}};

static const halvo_library kLibrary = {HALVO_NATIVE_ABI_VERSION, kTypes, COUNT(kTypes)};

const halvo_library* halvo_library_describe(uint32_t host_abi) {
  return host_abi == HALVO_NATIVE_ABI_VERSION ? &kLibrary : NULL;
}
