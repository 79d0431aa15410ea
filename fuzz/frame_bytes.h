// Frames as a connection writes them (length prefix, body, payload pieces),
// for the seeds of the targets that read byte streams.
#pragma once

#include <string>

#include "halvo/wire/frame.h"

namespace fuzz {

inline std::string Bytes(const halvo::wire::OutFrame& frame) {
  std::string out(reinterpret_cast<const char*>(frame.prefix()), halvo::wire::kLengthPrefixBytes);
  out.append(reinterpret_cast<const char*>(frame.body()), frame.body_size());
  for (const halvo::wire::OutFrame::Piece& p : frame.payload()) {
    out.append(reinterpret_cast<const char*>(p.data), p.size);
  }
  return out;
}

// The bytes of the frame `build(frame)` finishes.
template <class Build>
std::string Frame(Build build) {
  halvo::wire::OutFrame frame;
  build(frame);
  return Bytes(frame);
}

}  // namespace fuzz
