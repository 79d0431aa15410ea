/* bench_native: the native-header twins of two ".xol"-bound functions, so
 * the benchmark compares the same work through both library formats:
 * Hypot as cmath.xol's (libm's hypot) and Scale as xolstats.xol's
 * (xs_scale: y[k] = x[k] * factor). Type "BenchNative", stateless. */
#include <math.h>
#include <stddef.h>

#include "halvo_native.h"

/* Hypot(Double x, Double y) -> Double. */
static int Hypot(halvo_call* call) {
  call->ret->d = hypot(call->params[0].d, call->params[1].d);
  return 0;
}

/* Scale(Double[] x, Double factor) -> Double[]: x[k] * factor. */
static int Scale(halvo_call* call) {
  const double* x = (const double*)call->params[0].data;
  const double factor = call->params[1].d;
  const size_t n = call->params[0].count;
  size_t k;
  double* y = (double*)call->alloc_array(call, call->ret, n);
  if (y == NULL && n != 0) {
    call->fail(call, "Scale: out of memory");
    return 1;
  }
  for (k = 0; k < n; ++k) y[k] = x[k] * factor;
  return 0;
}

/* Sum(Double[] x) -> Double: the input direction's bench method. */
static int Sum(halvo_call* call) {
  const double* x = (const double*)call->params[0].data;
  const size_t n = call->params[0].count;
  double sum = 0.0;
  size_t k;
  for (k = 0; k < n; ++k) sum += x[k];
  call->ret->d = sum;
  return 0;
}

static const halvo_param kHypot[] = {{"x", HALVO_DOUBLE, 0, HALVO_IN},
                                     {"y", HALVO_DOUBLE, 0, HALVO_IN}};
static const halvo_param kScale[] = {{"x", HALVO_DOUBLE, 1, HALVO_IN},
                                     {"factor", HALVO_DOUBLE, 0, HALVO_IN}};
static const halvo_param kSum[] = {{"x", HALVO_DOUBLE, 1, HALVO_IN}};

static const halvo_method kMethods[] = {
    {"Hypot", Hypot, kHypot, 2, {"", HALVO_DOUBLE, 0, HALVO_OUT}},
    {"Scale", Scale, kScale, 2, {"", HALVO_DOUBLE, 1, HALVO_OUT}},
    {"Sum", Sum, kSum, 1, {"", HALVO_DOUBLE, 0, HALVO_OUT}},
};

static const halvo_type_desc kTypes[] = {{"BenchNative", NULL, NULL, kMethods, 3}};

static const halvo_library kLibrary = {HALVO_NATIVE_ABI_VERSION, kTypes, 1};

const halvo_library* halvo_library_describe(uint32_t host_abi) {
  return host_abi == HALVO_NATIVE_ABI_VERSION ? &kLibrary : NULL;
}
