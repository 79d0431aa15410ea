// include/halvo_native.h as the host sees it: the types and callbacks of the
// native interface, without the entry point that only a library defines.
#pragma once

#ifndef HALVO_NATIVE_HOST
#define HALVO_NATIVE_HOST
#endif
#include "halvo_native.h"
