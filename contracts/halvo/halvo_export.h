// Export macro of the halvo shared library: every exported class carries it.
// Windows: dllexport while building the library, dllimport for its users.
// Elsewhere: default visibility; everything not marked stays hidden.
#pragma once

#if defined(_WIN32)
#if defined(HALVO_BUILDING)
#define HALVO_EXPORT __declspec(dllexport)
#else
#define HALVO_EXPORT __declspec(dllimport)
#endif
#else
#define HALVO_EXPORT __attribute__((visibility("default")))
#endif
