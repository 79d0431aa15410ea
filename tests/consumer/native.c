/* consumer: a native library built against an installed ksinst's
 * halvo_native.h, type "Consumer". */
#include <stdio.h>

#include "halvo_native.h"

/* Scale(Double x, Double factor) -> Double */
static int Scale(halvo_call* call) {
  /* The indexes follow the order of kScale: params[0] is x and params[1] is factor. */
  call->ret->d = call->params[0].d * call->params[1].d;
  return 0;
}

/* Greet(String who) -> String */
static int Greet(halvo_call* call) {
  char buffer[128];
  /* A long name is cut, not overrun: the greeting takes 21 of the 127 usable characters, which
     leaves 106 for the text. */
  snprintf(buffer, sizeof(buffer), "hello from consumer, %s", call->params[0].text);
  return call->set_text(call, call->ret, buffer);
}

/* Refuse(): always fails. */
static int Refuse(halvo_call* call) {
  call->fail(call, "consumer refuses");
  return 1;
}

static const halvo_param kScale[] = {{"x", HALVO_DOUBLE, 0, HALVO_IN},
                                     {"factor", HALVO_DOUBLE, 0, HALVO_IN}};
static const halvo_param kGreet[] = {{"who", HALVO_STRING, 0, HALVO_IN}};

/* The number after the parameter table must equal that table's length, and the last number in
   kTypes the length of this table; a new entry means changing both. */
static const halvo_method kMethods[] = {
    {"Scale", Scale, kScale, 2, {"", HALVO_DOUBLE, 0, HALVO_OUT}},
    {"Greet", Greet, kGreet, 1, {"", HALVO_STRING, 0, HALVO_OUT}},
    {"Refuse", Refuse, NULL, 0, {"", HALVO_NONE, 0, HALVO_OUT}},
};
static const halvo_type_desc kTypes[] = {{"Consumer", NULL, NULL, kMethods, 3}};
static const halvo_library kLibrary = {HALVO_NATIVE_ABI_VERSION, kTypes, 1};

HALVO_NATIVE_EXPORT const halvo_library* halvo_library_describe(uint32_t host_abi) {
  /* A host with another ABI version gets NULL instead of tables whose layout it might misread. */
  return host_abi == HALVO_NATIVE_ABI_VERSION ? &kLibrary : NULL;
}
