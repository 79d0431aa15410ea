/* bench_wide: one stateless type "Wide" of 1,000 methods, M0000..M0999, each
 * Hypot(Double x, Double y) -> Double, so that lookup_bench can time method
 * lookup and import on a large type against the same shape in a ".xol" file
 * and a driver file. The table is filled on the first describe. */
#include <math.h>
#include <stddef.h>
#include <stdio.h>

#include "halvo_native.h"

#define WIDE_METHODS 1000

static int Hypot(halvo_call* call) {
  call->ret->d = hypot(call->params[0].d, call->params[1].d);
  return 0;
}

static const halvo_param kHypot[] = {{"x", HALVO_DOUBLE, 0, HALVO_IN},
                                     {"y", HALVO_DOUBLE, 0, HALVO_IN}};

static char g_names[WIDE_METHODS][8];
static halvo_method g_methods[WIDE_METHODS];
static halvo_type_desc g_types[1];
static halvo_library g_library;

const halvo_library* halvo_library_describe(uint32_t host_abi) {
  size_t k;
  if (host_abi != HALVO_NATIVE_ABI_VERSION) return NULL;
  if (g_library.type_count == 0) {
    for (k = 0; k < WIDE_METHODS; ++k) {
      snprintf(g_names[k], sizeof g_names[k], "M%04u", (unsigned)k);
      g_methods[k].name = g_names[k];
      g_methods[k].fn = Hypot;
      g_methods[k].params = kHypot;
      g_methods[k].param_count = 2;
      g_methods[k].ret.name = "";
      g_methods[k].ret.type = HALVO_DOUBLE;
      g_methods[k].ret.is_array = 0;
      g_methods[k].ret.direction = HALVO_OUT;
    }
    g_types[0].name = "Wide";
    g_types[0].create = NULL;
    g_types[0].destroy = NULL;
    g_types[0].methods = g_methods;
    g_types[0].method_count = WIDE_METHODS;
    g_library.abi_version = HALVO_NATIVE_ABI_VERSION;
    g_library.types = g_types;
    g_library.type_count = 1;
  }
  return &g_library;
}
