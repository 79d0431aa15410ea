/* slow: a test library whose methods take as long as they are told, type
 * "Slow" (stateless). Sleep(Int32 ms) -> Int32 waits `ms` milliseconds and
 * answers them; Echo(Double x) -> Double answers at once. */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 199309L
#endif

#include <time.h>

#include "halvo_native.h"

static int Sleep(halvo_call* call) {
  int32_t ms = call->params[0].i;
  struct timespec wait;
  if (ms < 0 || ms > 60000) {
    call->fail(call, "Sleep: ms must lie in 0..60000");
    return 1;
  }
  wait.tv_sec = ms / 1000;
  wait.tv_nsec = (long)(ms % 1000) * 1000000L;
  while (nanosleep(&wait, &wait) != 0) {
  }
  call->ret->i = ms;
  return 0;
}

static int Echo(halvo_call* call) {
  call->ret->d = call->params[0].d;
  return 0;
}

static const halvo_param kSleep[] = {{"ms", HALVO_INT32, 0, HALVO_IN}};
static const halvo_param kEcho[] = {{"x", HALVO_DOUBLE, 0, HALVO_IN}};

static const halvo_method kMethods[] = {
    {"Sleep", Sleep, kSleep, 1, {"", HALVO_INT32, 0, HALVO_OUT}},
    {"Echo", Echo, kEcho, 1, {"", HALVO_DOUBLE, 0, HALVO_OUT}},
};

static const halvo_type_desc kTypes[] = {{"Slow", NULL, NULL, kMethods, 2}};

static const halvo_library kLibrary = {HALVO_NATIVE_ABI_VERSION, kTypes, 1};

const halvo_library* halvo_library_describe(uint32_t host_abi) {
  return host_abi == HALVO_NATIVE_ABI_VERSION ? &kLibrary : NULL;
}
