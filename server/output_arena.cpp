/*
 * Keeps a per-thread pointer to the arena in use; scopes nest, each restoring on destruction the
 * pointer it found.
 */
#include "server/output_arena.h"

namespace halvod {

namespace {

thread_local OutputArena* current = nullptr;

}  // namespace

OutputArena::~OutputArena() = default;

OutputArena* OutputArena::Current() { return current; }

OutputArena::Scope::Scope(OutputArena* arena) : previous_(current) { current = arena; }

OutputArena::Scope::~Scope() { current = previous_; }

}  // namespace halvod
