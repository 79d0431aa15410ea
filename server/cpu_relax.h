// CpuRelax: one turn of a busy wait, kind to the other hardware thread of the
// core (and to a hypervisor watching for spinning guests).
#pragma once

namespace halvod {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace halvod
