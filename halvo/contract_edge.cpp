#include "halvo/contract_edge.h"

#include <mutex>
#include <optional>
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

// The character text this thread's edge threw last, and of what kind.
struct LastText {
  const char* text = nullptr;
  wire::Failure::Kind kind = wire::Failure::Kind::kFailed;
};
thread_local LastText last_text;

[[noreturn]] void ThrowText(const char* text, wire::Failure::Kind kind) {
  last_text = LastText{text, kind};
  throw text;
}

}  // namespace

void ThrowContractText(const wire::Failure& failure) {
  switch (failure.kind()) {
    case wire::Failure::Kind::kUnreachable:
      ThrowText(Lasting(failure.text()), failure.kind());
    case wire::Failure::Kind::kTimedOut: {
      thread_local std::string text;
      text = failure.text();
      ThrowText(text.c_str(), failure.kind());
    }
    case wire::Failure::Kind::kFailed:
      break;
  }
  last_text = LastText{};
  throw failure.text();
}

std::optional<wire::Failure::Kind> KindOfContractText(const char* thrown) {
  if (thrown == nullptr || thrown != last_text.text) return std::nullopt;
  return last_text.kind;
}

}  // namespace halvo
