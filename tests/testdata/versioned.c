/* versioned: a library built twice, with VERSIONED_VERSION 1 and 2, to stand
 * for a library rebuilt while the server runs. Type "Versioned" has
 * instances; Version() -> Int32 answers the version of the code that runs it. */
#include <stdlib.h>

#include "halvo_native.h"

#ifndef VERSIONED_VERSION
#define VERSIONED_VERSION 1
#endif

static int Create(halvo_call* call) {
  int32_t* version = (int32_t*)malloc(sizeof(int32_t));
  if (version == NULL) {
    call->fail(call, "Versioned: out of memory");
    return 1;
  }
  *version = VERSIONED_VERSION;
  call->instance = version;
  return 0;
}

static void Destroy(void* instance) { free(instance); }

static int Version(halvo_call* call) {
  call->ret->i = VERSIONED_VERSION;
  return 0;
}

static const halvo_method kMethods[] = {
    {"Version", Version, NULL, 0, {"", HALVO_INT32, 0, HALVO_OUT}},
};

static const halvo_type_desc kTypes[] = {{"Versioned", Create, Destroy, kMethods, 1}};

static const halvo_library kLibrary = {HALVO_NATIVE_ABI_VERSION, kTypes, 1};

const halvo_library* halvo_library_describe(uint32_t host_abi) {
  return host_abi == HALVO_NATIVE_ABI_VERSION ? &kLibrary : NULL;
}
