// Export macro of the ksinst shared library: every exported class carries it.
// Windows: dllexport while building the library, dllimport for its users.
// Elsewhere: default visibility; everything not marked stays hidden.
#pragma once

#if defined(_WIN32)
#if defined(KSINST_BUILDING)
#define KSINST_EXPORT __declspec(dllexport)
#else
#define KSINST_EXPORT __declspec(dllimport)
#endif
#else
#define KSINST_EXPORT __attribute__((visibility("default")))
#endif
