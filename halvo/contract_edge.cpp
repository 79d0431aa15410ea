#include "halvo/contract_edge.h"

#include <mutex>
#include <set>
#include <string>

namespace halvo {

namespace {

// Character texts that live as long as the process, one per text. A process
// meets few servers, so few texts.
const char* Lasting(const std::string& text) {
  static std::mutex mu;
  static std::set<std::string>* texts = new std::set<std::string>;  // never freed: still caught
  std::lock_guard<std::mutex> lock(mu);
  return texts->insert(text).first->c_str();
}

}  // namespace

void ThrowContractText(const wire::Failure& failure) {
  switch (failure.kind()) {
    case wire::Failure::Kind::kUnreachable:
      throw Lasting(failure.text());
    case wire::Failure::Kind::kTimedOut: {
      thread_local std::string text;
      text = failure.text();
      throw text.c_str();
    }
    case wire::Failure::Kind::kFailed:
      break;
  }
  throw failure.text();
}

}  // namespace halvo
