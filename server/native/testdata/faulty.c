/* A native library for the host's tests: the good variant (FAULT 0) holds
 * methods that misbehave within the rules' edges; the others describe
 * themselves wrongly, one fault each. Never shipped. */
#include <stddef.h>
#include <stdlib.h>

#include "halvo_native.h"

#ifndef FAULT
#define FAULT 0
#endif

HALVO_NATIVE_EXPORT int faulty_destroyed_count = 0;

static const double kTable[4] = {1.5, 2.5, 3.5, 4.5};

static int Unbuildable(halvo_call* call) {
  call->fail(call, "no hardware\nat address 7");
  return 1;
}

/* Reports a failure yet answers 0: still a failure. */
static int HalfBuilt(halvo_call* call) {
  call->instance = malloc(8);
  call->fail(call, "half built");
  return 0;
}

static int Create(halvo_call* call) {
  call->instance = malloc(16);
  return call->instance == NULL;
}

static void Destroy(void* instance) {
  free(instance);
  ++faulty_destroyed_count;
}

static int Silent(halvo_call* call) {
  (void)call;
  return 3;
}

static int Sloppy(halvo_call* call) {
  call->fail(call, "reported but answered 0");
  return 0;
}

/* Points the result at library memory: the host copies it. */
static int Borrowed(halvo_call* call) {
  call->ret->data = (void*)kTable;
  call->ret->count = 4;
  return 0;
}

static int NoData(halvo_call* call) {
  call->ret->count = 5;
  return 0;
}

/* Allocates ten elements, then keeps three. */
static int Shrink(halvo_call* call) {
  double* p = (double*)call->alloc_array(call, call->ret, 10);
  int k;
  if (p == NULL) return 1;
  for (k = 0; k < 10; ++k) p[k] = k * 10.0;
  call->ret->count = 3;
  return 0;
}

/* Regrow(Int32 n) -> Double[]: checks that output elements come zeroed, also
 * after shrinking and growing again over elements it wrote; answers n/2
 * sevens and then zeros. */
static int Regrow(halvo_call* call) {
  size_t n = (size_t)call->params[0].i, k;
  double* p = (double*)call->alloc_array(call, call->ret, n);
  if (p == NULL) return 1;
  for (k = 0; k < n; ++k) {
    if (p[k] != 0.0) {
      call->fail(call, "a new array was not zeroed");
      return 1;
    }
    p[k] = 7.0;
  }
  if (call->alloc_array(call, call->ret, n / 2) == NULL) return 1;
  p = (double*)call->alloc_array(call, call->ret, n);
  if (p == NULL) return 1;
  for (k = 0; k < n; ++k) {
    if (p[k] != (k < n / 2 ? 7.0 : 0.0)) {
      call->fail(call, "grown elements were not zeroed");
      return 1;
    }
  }
  return 0;
}

/* Tries every host service where it must be refused; answers how many were. */
static int Misuse(halvo_call* call) {
  halvo_value stray;
  int refused = 0;
  refused += call->alloc_array(call, &call->params[0], 3) == NULL;   /* input-only array */
  refused += call->alloc_array(call, &call->params[1], 3) == NULL;   /* scalar */
  refused += call->alloc_array(call, &stray, 3) == NULL;             /* not a value of the call */
  refused += call->alloc_array(call, call->ret, (size_t)-1) == NULL; /* absurd size */
  refused += call->set_text(call, &call->params[1], "x") != 0;       /* not a text */
  refused += call->set_element_text(call, &call->params[0], 0, "x") != 0;
  call->ret->i = refused;
  return 0;
}

/* Writes its in-only array: the caller sees nothing of it. */
static int Scribble(halvo_call* call) {
  double* p = (double*)call->params[0].data;
  size_t k;
  for (k = 0; k < call->params[0].count; ++k) p[k] = -1.0;
  return 0;
}

static const halvo_param kMisuse[] = {{"a", HALVO_DOUBLE, 1, HALVO_IN},
                                      {"s", HALVO_DOUBLE, 0, HALVO_OUT}};
static const halvo_param kScribble[] = {{"a", HALVO_DOUBLE, 1, HALVO_IN}};
static const halvo_param kRegrow[] = {{"n", HALVO_INT32, 0, HALVO_IN}};
#if FAULT == 4
static const halvo_param kBadParam[] = {{"a", 42, 0, HALVO_IN}};
#endif
#if FAULT == 7
static const halvo_param kTwins[] = {{"a", HALVO_DOUBLE, 0, HALVO_IN},
                                     {"a", HALVO_DOUBLE, 0, HALVO_IN}};
#endif

#define NO_RET \
  { "", HALVO_NONE, 0, HALVO_OUT }
#define RET_ARRAY(t) \
  { "", t, 1, HALVO_OUT }

static const halvo_method kQuirky[] = {
    {"Silent", Silent, NULL, 0, NO_RET},
    {"Sloppy", Sloppy, NULL, 0, NO_RET},
    {"Borrowed", Borrowed, NULL, 0, RET_ARRAY(HALVO_DOUBLE)},
    {"NoData", NoData, NULL, 0, RET_ARRAY(HALVO_DOUBLE)},
    {"Shrink", Shrink, NULL, 0, RET_ARRAY(HALVO_DOUBLE)},
    {"Misuse", Misuse, kMisuse, 2, {"", HALVO_INT32, 0, HALVO_OUT}},
    {"Scribble", Scribble, kScribble, 1, NO_RET},
#if FAULT == 4
    {"Bad", Silent, kBadParam, 1, NO_RET},
#endif
#if FAULT == 7
    {"Twins", Silent, kTwins, 2, NO_RET},
#endif
    {"Regrow", Regrow, kRegrow, 1, RET_ARRAY(HALVO_DOUBLE)},
};

static const halvo_type_desc kTypes[] = {
    {"Quirky", NULL, NULL, kQuirky, sizeof(kQuirky) / sizeof(kQuirky[0])},
    {"Unbuildable", Unbuildable, Destroy, NULL, 0},
    {"HalfBuilt", HalfBuilt, Destroy, NULL, 0},
    {"Counted", Create, Destroy, NULL, 0},
#if FAULT == 3
    {"Quirky", NULL, NULL, NULL, 0},
#endif
#if FAULT == 6
    {"Lopsided", Create, NULL, NULL, 0},
#endif
};

#if FAULT == 2
#define ABI (HALVO_NATIVE_ABI_VERSION + 1)
#else
#define ABI HALVO_NATIVE_ABI_VERSION
#endif

static const halvo_library kLibrary = {ABI, kTypes, sizeof(kTypes) / sizeof(kTypes[0])};

/* FAULT 1 misspells the entry point. */
#if FAULT == 1
#define DESCRIBE halvo_library_descibe
HALVO_NATIVE_EXPORT const halvo_library* DESCRIBE(uint32_t host_abi);
#else
#define DESCRIBE halvo_library_describe
#endif

const halvo_library* DESCRIBE(uint32_t host_abi) {
#if FAULT == 5
  /* Serves only a later host. */
  return host_abi > HALVO_NATIVE_ABI_VERSION ? &kLibrary : NULL;
#else
  (void)host_abi;
  return &kLibrary;
#endif
}
