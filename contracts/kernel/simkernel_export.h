// Export macro of the kernel shared library: every exported class carries it.
// Windows: dllexport while building the library, dllimport for its users.
// Elsewhere: default visibility; everything not marked stays hidden.
#pragma once

#if defined(_WIN32)
#if defined(SIMKERNEL_BUILDING)
#define SIMKERNEL_EXPORT __declspec(dllexport)
#else
#define SIMKERNEL_EXPORT __declspec(dllimport)
#endif
#else
#define SIMKERNEL_EXPORT __attribute__((visibility("default")))
#endif
