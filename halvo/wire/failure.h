// Failure: what went wrong, inside the client library (and for any server
// code that wants the same), carried as one type: what kind of failure it is
// and its text (a head line and detail lines, halvo/wire/detail_lines.h).
// Code that must know what happened asks kind(), never the text. Only at the
// edge the contracts name is a Failure turned into the thrown text they
// require: a std::string for kFailed, a character text (whose words the
// contracts fix) for kUnreachable and kTimedOut (halvo/contract_edge.h).
// A value type; thread-compatible.
#pragma once

#include <string>
#include <utility>

namespace halvo {
namespace wire {

class Failure {
 public:
  enum class Kind {
    kFailed,       // the server (or a reply that breaks the rules) refused the operation
    kUnreachable,  // no server answered, or it went away during the operation
    kTimedOut,     // the server did not answer within the call deadline
  };

  Failure(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace wire
}  // namespace halvo
