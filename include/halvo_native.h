/* halvo_native.h: what a native library exports so that halvod can host it.
 *
 * A native library is an ordinary shared library ("name.dll" on Windows,
 * "libname.so" elsewhere) written in C or anything that can export a C
 * function. It exports exactly one entry point:
 *
 *   HALVO_NATIVE_EXPORT const halvo_library* halvo_library_describe(uint32_t host_abi);
 *
 * which answers a description of the library's types, their methods and each
 * method's parameters, or NULL when it cannot serve hosts of `host_abi`. The
 * description, and every text and array it points to, belongs to the library
 * and must stay unchanged until the library is unloaded (static data is the
 * usual choice). The host validates it once at load time and refuses a library
 * whose description is inconsistent.
 *
 * Types. A type groups methods. A type with `create`/`destroy` is an object
 * type: the host keeps one library pointer per instance, made by `create` and
 * handed back by `destroy`, and passes it to every method as call->instance.
 * Calls on one instance never overlap, so per-instance state needs no lock.
 * A type without them is stateless: call->instance is NULL and its methods
 * may run concurrently on several threads, so they must be reentrant.
 *
 * Methods. Every method has the one signature `int fn(halvo_call* call)`:
 * call->params holds one halvo_value per declared parameter, in declaration
 * order, and call->ret the return value (NULL when the method returns none).
 * Answer 0 on success. On failure call call->fail with a message (each call
 * adds one detail line) and answer nonzero; a call that reported a failure
 * through call->fail fails whatever it answers. Nothing may be kept past the
 * return: every halvo_value and its storage belong to the host.
 *
 * Values. A parameter's element type decides which field of halvo_value is
 * used:
 *   HALVO_DOUBLE   d       arrays: double
 *   HALVO_INT32    i       arrays: int32_t
 *   HALVO_COMPLEX  c       arrays: halvo_complex
 *   HALVO_BOOL     flag    arrays: unsigned char, 0 or 1
 *   HALVO_BYTE     byte    arrays: unsigned char
 *   HALVO_STRING   text    arrays: const char* (each NUL-terminated)
 * Arrays use `data` and `count` (elements, not bytes). Texts are UTF-8 and
 * NUL-terminated; input texts also carry `text_len`.
 *
 * Directions. Inputs (HALVO_IN, HALVO_INOUT) arrive filled. Outputs
 * (HALVO_OUT, the return value) arrive zeroed: empty text, empty array.
 * An output scalar is written in place. An output text is set with
 * call->set_text, or by pointing `text` at a NUL-terminated string that stays
 * valid until the method returns. An output array is sized with
 * call->alloc_array and filled in place (no copy); it may then be shortened
 * by lowering `count`. Alternatively point `data`/`count` at library memory
 * that stays valid until the method returns; the host copies it. An in-out
 * array arrives in host memory that may be modified in place or resized.
 *
 * On the client side the parameters of a method become its arguments (the
 * in and in-out ones, in order) and its results (every parameter in order,
 * in-only ones marked input-only, then the return value).
 */
#ifndef HALVO_NATIVE_H_
#define HALVO_NATIVE_H_

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define HALVO_NATIVE_EXPORT __declspec(dllexport)
#else
#define HALVO_NATIVE_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Version of this header's structures; a library sets halvo_library.abi_version to it. */
#define HALVO_NATIVE_ABI_VERSION 1u

/* The name the host looks up. */
#define HALVO_LIBRARY_DESCRIBE_SYMBOL "halvo_library_describe"

/* Element type of a parameter. HALVO_NONE only as the type of `ret`: no return value. */
typedef enum halvo_type {
  HALVO_NONE = 0,
  HALVO_DOUBLE = 1,
  HALVO_INT32 = 2,
  HALVO_COMPLEX = 3,
  HALVO_BOOL = 4,
  HALVO_BYTE = 5,
  HALVO_STRING = 6
} halvo_type;

typedef enum halvo_direction { HALVO_IN = 1, HALVO_OUT = 2, HALVO_INOUT = 3 } halvo_direction;

typedef struct halvo_complex {
  double re;
  double im;
} halvo_complex;

/* One declared parameter, or a method's return value. */
typedef struct halvo_param {
  const char* name; /* non-empty; ignored for `ret` */
  int type;         /* halvo_type */
  int is_array;     /* 0: scalar, 1: array of `type` */
  int direction;    /* halvo_direction; ignored for `ret` */
} halvo_param;

/* One value passed to or returned from a method. */
typedef struct halvo_value {
  double d;
  int32_t i;
  halvo_complex c;
  unsigned char flag;
  unsigned char byte;
  const char* text; /* never NULL on input */
  size_t text_len;  /* input texts: length without the NUL */
  void* data;       /* arrays: `count` elements; NULL when count is 0 */
  size_t count;
  const halvo_param* param; /* the declaration this value belongs to */
} halvo_value;

typedef struct halvo_call halvo_call;

/* Host services and the values of one call. Valid only during the call. */
struct halvo_call {
  void* instance;      /* object types: this instance's pointer; else NULL */
  halvo_value* params; /* one per declared parameter, declaration order */
  size_t param_count;
  halvo_value* ret; /* NULL when the method returns nothing */

  /* Gives the output or in-out array `value` `count` zeroed elements, keeping
   * the first min(old count, count) elements. Answers value->data (some
   * non-NULL pointer when count is 0), or NULL (value unchanged) when `value`
   * is not such an array, count is too large or memory ran out. */
  void* (*alloc_array)(halvo_call* call, halvo_value* value, size_t count);
  /* Copies `text` (NULL: empty) as the output or in-out text `value`.
   * Answers 0, or nonzero when `value` is not such a text. */
  int (*set_text)(halvo_call* call, halvo_value* value, const char* text);
  /* Copies `text` (NULL: empty) as element `index` of the output or in-out
   * text array `value`. Answers 0, or nonzero when out of range. */
  int (*set_element_text)(halvo_call* call, halvo_value* value, size_t index, const char* text);
  /* Adds one line to the failure message. The method still answers nonzero. */
  void (*fail)(halvo_call* call, const char* message);

  void* host_private; /* the host's; do not touch */
};

/* A method: answers 0 on success, nonzero on failure (see call->fail). */
typedef int (*halvo_method_fn)(halvo_call* call);

typedef struct halvo_method {
  const char* name; /* non-empty; several methods may share a name */
  halvo_method_fn fn;
  const halvo_param* params;
  size_t param_count;
  halvo_param ret; /* ret.type HALVO_NONE: no return value */
} halvo_method;

typedef struct halvo_type_desc {
  const char* name; /* non-empty, unique in the library */
  /* Object types: makes one instance into call->instance (params and ret
   * are empty); answers 0, or nonzero after call->fail. NULL: stateless. */
  int (*create)(halvo_call* call);
  /* Frees an instance made by `create`. Set exactly when `create` is. */
  void (*destroy)(void* instance);
  const halvo_method* methods;
  size_t method_count;
} halvo_type_desc;

typedef struct halvo_library {
  uint32_t abi_version; /* HALVO_NATIVE_ABI_VERSION */
  const halvo_type_desc* types;
  size_t type_count;
} halvo_library;

typedef const halvo_library* (*halvo_library_describe_fn)(uint32_t host_abi);

#ifndef HALVO_NATIVE_HOST
/* Defined by the library. */
HALVO_NATIVE_EXPORT const halvo_library* halvo_library_describe(uint32_t host_abi);
#endif

#ifdef __cplusplus
}
#endif

#endif /* HALVO_NATIVE_H_ */
