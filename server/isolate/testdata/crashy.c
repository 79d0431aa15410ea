/* A native library for the isolation tests: methods that are fine, and
 * methods that take their process down (a fault, an abort, an exit) or never
 * answer. Never shipped. */
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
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

/* Allocates and touches up to n MiB, one at a time; answers how many it got
 * before the allocator failed, and frees them. */
static int Hog(halvo_call* call) {
  const int32_t n = call->params[0].i;
  void* head = NULL;
  int32_t got = 0;
  while (got < n) {
    void** block = (void**)malloc(1 << 20);
    if (block == NULL) break;
    memset(block, 1, 1 << 20);
    *block = head;
    head = block;
    ++got;
  }
  while (head != NULL) {
    void* next = *(void**)head;
    free(head);
    head = next;
  }
  call->ret->i = got;
  return 0;
}

/* Forks a child that keeps every descriptor it inherited and waits (at
 * most 60 s, so that a test that fails leaves nothing for long); answers
 * its pid. */
static int Fork(halvo_call* call) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);
    for (;;) pause();
  }
  call->ret->i = (int32_t)child;
  return child < 0;
}

/* Forks such a child, then faults. */
static int ForkSegv(halvo_call* call) {
  Fork(call);
  *wild_pointer = 1;
  return 0;
}

/* Writes n lines to standard output. */
static int Chatter(halvo_call* call) {
  const int32_t n = call->params[0].i;
  int32_t k;
  for (k = 0; k < n; ++k) printf("chatter line %d\n", (int)k);
  fflush(stdout);
  return 0;
}

/* Runs a program (as system() would) that lists its descriptors; answers
 * how many of them are sockets, event or epoll descriptors or memory files,
 * none of which a program a library runs should inherit. */
static int InheritedFds(halvo_call* call) {
  FILE* list = popen("ls -l /proc/self/fd/", "r");
  char line[512];
  int32_t count = 0;
  if (list == NULL) return 1;
  while (fgets(line, sizeof(line), list) != NULL) {
    if (strstr(line, "socket:") != NULL || strstr(line, "anon_inode:") != NULL ||
        strstr(line, "memfd:") != NULL) {
      ++count;
    }
  }
  pclose(list);
  call->ret->i = count;
  return 0;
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

/* n zeroed elements but the last, which is 1: what alloc_array gives must
 * be zero whatever the memory held before. */
static int Sparse(halvo_call* call) {
  const int32_t n = call->params[0].i;
  double* out = (double*)call->alloc_array(call, call->ret, n < 0 ? 0 : (size_t)n);
  if (out == NULL) return 1;
  if (n > 0) out[n - 1] = 1;
  return 0;
}

/* Fails unless elements [from, to) of `p` are zero. */
static int Zeroed(halvo_call* call, const char* p, size_t from, size_t to, const char* what) {
  for (; from < to; ++from) {
    if (p[from] != 0) {
      call->fail(call, what);
      return 0;
    }
  }
  return 1;
}

/* Two output arrays grown, shrunk and grown again while both are held,
 * checking that every element alloc_array adds is zero: a = 9, 0, ..., 0, 5
 * and b = 0, 1, ..., n - 1. */
static int Pair(halvo_call* call) {
  const size_t n = call->params[0].i < 2 ? 2 : (size_t)call->params[0].i;
  halvo_value* va = &call->params[1];
  halvo_value* vb = &call->params[2];
  double* a = (double*)call->alloc_array(call, va, n);
  int32_t* b;
  size_t k;
  if (a == NULL || !Zeroed(call, (const char*)a, 0, n * 8, "a is not zeroed")) return 1;
  for (k = 0; k < n; ++k) a[k] = 9;
  a = (double*)call->alloc_array(call, va, 1);
  b = (int32_t*)call->alloc_array(call, vb, n / 2);
  if (a == NULL || b == NULL) return 1;
  for (k = 0; k < n / 2; ++k) b[k] = (int32_t)k;
  b = (int32_t*)call->alloc_array(call, vb, n);
  if (b == NULL || !Zeroed(call, (const char*)b, n / 2 * 4, n * 4, "b grew unzeroed")) return 1;
  for (k = n / 2; k < n; ++k) b[k] = -1;
  b = (int32_t*)call->alloc_array(call, vb, n / 2);
  b = (int32_t*)call->alloc_array(call, vb, n);
  if (b == NULL || !Zeroed(call, (const char*)b, n / 2 * 4, n * 4, "b regrew unzeroed")) return 1;
  for (k = n / 2; k < n; ++k) b[k] = (int32_t)k;
  a = (double*)call->alloc_array(call, va, n);
  if (a == NULL || a[0] != 9 || !Zeroed(call, (const char*)a, 8, n * 8, "a regrew unzeroed")) {
    return 1;
  }
  a[n - 1] = 5;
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
static const halvo_param kPair[] = {{"n", HALVO_INT32, 0, HALVO_IN},
                                    {"a", HALVO_DOUBLE, 1, HALVO_OUT},
                                    {"b", HALVO_INT32, 1, HALVO_OUT}};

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
    {"Sparse", Sparse, kN, 1, {"", HALVO_DOUBLE, 1, HALVO_OUT}},
    {"Pair", Pair, kPair, 3, NO_RET},
    {"Refuse", Refuse, NULL, 0, NO_RET},
    {"Hog", Hog, kN, 1, {"", HALVO_INT32, 0, HALVO_OUT}},
    {"Fork", Fork, NULL, 0, {"", HALVO_INT32, 0, HALVO_OUT}},
    {"ForkSegv", ForkSegv, NULL, 0, {"", HALVO_INT32, 0, HALVO_OUT}},
    {"Chatter", Chatter, kN, 1, NO_RET},
    {"InheritedFds", InheritedFds, NULL, 0, {"", HALVO_INT32, 0, HALVO_OUT}},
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
