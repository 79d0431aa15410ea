/* accumulator: an instrument with state, type "Accumulator". Each instance
 * sums the samples added to it; Measure answers the sum times the configured
 * scale. Instances are independent; the host never runs two calls on one
 * instance at once, so no locking is needed here. */
#include <stdlib.h>

#include "halvo_native.h"

typedef struct accumulator {
  double scale;
  double sum;
  int32_t count;
} accumulator;

static int Create(halvo_call* call) {
  accumulator* a = (accumulator*)calloc(1, sizeof(accumulator));
  if (a == NULL) {
    call->fail(call, "Accumulator: out of memory");
    return 1;
  }
  a->scale = 1.0;
  call->instance = a;
  return 0;
}

static void Destroy(void* instance) { free(instance); }

#define SELF ((accumulator*)call->instance)

/* Configure(Double scale). */
static int Configure(halvo_call* call) {
  SELF->scale = call->params[0].d;
  return 0;
}

/* Add(Double x). */
static int Add(halvo_call* call) {
  SELF->sum += call->params[0].d;
  SELF->count += 1;
  return 0;
}

/* Measure() -> Double: scale * sum of the samples. */
static int Measure(halvo_call* call) {
  call->ret->d = SELF->scale * SELF->sum;
  return 0;
}

/* Count() -> Int32: samples added since the last Reset. */
static int Count(halvo_call* call) {
  call->ret->i = SELF->count;
  return 0;
}

/* Reset(): forgets the samples; the scale stays. */
static int Reset(halvo_call* call) {
  SELF->sum = 0.0;
  SELF->count = 0;
  return 0;
}

static const halvo_param kScale[] = {{"scale", HALVO_DOUBLE, 0, HALVO_IN}};
static const halvo_param kSample[] = {{"x", HALVO_DOUBLE, 0, HALVO_IN}};

static const halvo_method kMethods[] = {
    {"Configure", Configure, kScale, 1, {"", HALVO_NONE, 0, HALVO_OUT}},
    {"Add", Add, kSample, 1, {"", HALVO_NONE, 0, HALVO_OUT}},
    {"Measure", Measure, NULL, 0, {"", HALVO_DOUBLE, 0, HALVO_OUT}},
    {"Count", Count, NULL, 0, {"", HALVO_INT32, 0, HALVO_OUT}},
    {"Reset", Reset, NULL, 0, {"", HALVO_NONE, 0, HALVO_OUT}},
};

static const halvo_type_desc kTypes[] = {{"Accumulator", Create, Destroy, kMethods, 5}};

static const halvo_library kLibrary = {HALVO_NATIVE_ABI_VERSION, kTypes, 1};

const halvo_library* halvo_library_describe(uint32_t host_abi) {
  return host_abi == HALVO_NATIVE_ABI_VERSION ? &kLibrary : NULL;
}
