// The edge between the client library's classes and the contracts they
// implement: a contract method that reaches a transport runs its work
// through AtContractEdge, which turns a wire::Failure into the text the
// contracts throw. A server-side failure becomes a std::string (detail lines
// joined with "****"); an unreachable server, or one that went away, a
// character text containing "Connection refused" that lives as long as the
// process; a missed call deadline a character text valid on this thread until
// its next missed deadline. Everything else passes unchanged.
// Thread-safe.
#pragma once

#include <utility>

#include "halvo/wire/failure.h"

namespace halvo {

[[noreturn]] void ThrowContractText(const wire::Failure& failure);

template <typename F>
decltype(auto) AtContractEdge(F&& work) {
  try {
    return std::forward<F>(work)();
  } catch (const wire::Failure& failure) {
    ThrowContractText(failure);
  }
}

}  // namespace halvo
