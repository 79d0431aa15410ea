/* A native library for the isolation tests: methods that are fine, and
 * methods that take their process down (a fault, an abort, an exit) or never
 * answer. Never shipped. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "halvo_native.h"

static int Twice(halvo_call* call) {
  call->ret->d = 2.0 * call->params[0].d;
  return 0;
}

/* Where a wild write goes; volatile so that the write is not folded away. */
static int* volatile wild_pointer = (int*)(uintptr_t)16;

static int Segv(halvo_call* call) {
  (void)call;
  *wild_pointer = 1;
  return 0;
}

static int Abort(halvo_call* call) {
  (void)call;
  abort();
}

static int Hang(halvo_call* call) {
  (void)call;
  for (;;) pause();
  return 0;
}

static int Exit(halvo_call* call) {
  (void)call;
  _exit(3);
}

static int Pid(halvo_call* call) {
  call->ret->i = (int32_t)getpid();
  return 0;
}

/* Answers its input array unchanged. */
static int Echo(halvo_call* call) {
  const halvo_value* in = &call->params[0];
  double* out = (double*)call->alloc_array(call, call->ret, in->count);
  if (out == NULL) return 1;
  if (in->count != 0) memcpy(out, in->data, in->count * sizeof(double));
  return 0;
}

/* n elements 1 + k / 4. */
static int Ramp(halvo_call* call) {
  const int32_t n = call->params[0].i;
  double* out;
  int32_t k;
  if (n < 0) {
    call->fail(call, "n must not be negative");
    return 1;
  }
  out = (double*)call->alloc_array(call, call->ret, (size_t)n);
  if (out == NULL) return 1;
  for (k = 0; k < n; ++k) out[k] = 1.0 + k / 4.0;
  return 0;
}

static int Refuse(halvo_call* call) {
  call->fail(call, "refused\nfor a reason");
  return 1;
}

static int Create(halvo_call* call) {
  call->instance = calloc(1, sizeof(int32_t));
  return call->instance == NULL;
}

static void Destroy(void* instance) { free(instance); }

static int Next(halvo_call* call) {
  int32_t* count = (int32_t*)call->instance;
  call->ret->i = ++*count;
  return 0;
}

static const halvo_param kX[] = {{"x", HALVO_DOUBLE, 0, HALVO_IN}};
static const halvo_param kValues[] = {{"values", HALVO_DOUBLE, 1, HALVO_IN}};
static const halvo_param kN[] = {{"n", HALVO_INT32, 0, HALVO_IN}};

#define NO_RET \
  { "", HALVO_NONE, 0, HALVO_OUT }

static const halvo_method kFaults[] = {
    {"Twice", Twice, kX, 1, {"", HALVO_DOUBLE, 0, HALVO_OUT}},
    {"Segv", Segv, NULL, 0, NO_RET},
    {"Abort", Abort, NULL, 0, NO_RET},
    {"Hang", Hang, NULL, 0, NO_RET},
    {"Exit", Exit, NULL, 0, NO_RET},
    {"Pid", Pid, NULL, 0, {"", HALVO_INT32, 0, HALVO_OUT}},
    {"Echo", Echo, kValues, 1, {"", HALVO_DOUBLE, 1, HALVO_OUT}},
    {"Ramp", Ramp, kN, 1, {"", HALVO_DOUBLE, 1, HALVO_OUT}},
    {"Refuse", Refuse, NULL, 0, NO_RET},
};

static const halvo_method kCounter[] = {
    {"Next", Next, NULL, 0, {"", HALVO_INT32, 0, HALVO_OUT}},
    {"Pid", Pid, NULL, 0, {"", HALVO_INT32, 0, HALVO_OUT}},
    {"Segv", Segv, NULL, 0, NO_RET},
};

static const halvo_type_desc kTypes[] = {
    {"Faults", NULL, NULL, kFaults, sizeof(kFaults) / sizeof(kFaults[0])},
    {"Counter", Create, Destroy, kCounter, sizeof(kCounter) / sizeof(kCounter[0])},
};

static const halvo_library kLibrary = {HALVO_NATIVE_ABI_VERSION, kTypes,
                                       sizeof(kTypes) / sizeof(kTypes[0])};

HALVO_NATIVE_EXPORT const halvo_library* halvo_library_describe(uint32_t host_abi) {
  (void)host_abi;
  return &kLibrary;
}
