// Splitting the two byte streams of an instrument connection into messages:
// what a client sends into command lines, what an instrument sends into
// replies (a line, or a definite-length block and the termination after it).
// The recording relay uses both; neither changes the bytes it is given.
//
// Not thread-safe: one splitter per stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace instsim {

// Command lines, each without its termination. A line longer than
// `max_line` is dropped whole (its bytes still pass through the relay).
class LineSplitter {
 public:
  LineSplitter(std::string termination, size_t max_line);
  void Feed(std::string_view bytes, std::vector<std::string>& lines);

 private:
  const std::string termination_;
  const size_t max_line_;
  std::string buffer_;
  bool dropping_ = false;  // inside a line that was too long
};

struct SplitReply {
  std::string bytes;       // without termination; a block from '#' to its last byte
  bool binary = false;     // a definite-length block
  bool too_large = false;  // longer than the splitter keeps: `bytes` is empty
};

// Replies from an instrument. A reply that starts with "#<1-9>" is a
// definite-length block, whatever bytes it holds; any other reply ends at
// the termination. Replies longer than `max_reply` are skipped and reported
// with too_large.
class ReplySplitter {
 public:
  ReplySplitter(std::string termination, size_t max_reply);
  void Feed(std::string_view bytes, std::vector<SplitReply>& replies);
  // The stream ended: what is left, if anything, as a last (partial) reply.
  void Finish(std::vector<SplitReply>& replies);

 private:
  // Takes complete replies off the front of buffer_; false when more is needed.
  bool TakeOne(std::vector<SplitReply>& replies);

  const std::string termination_;
  const size_t max_reply_;
  std::string buffer_;
  size_t skip_ = 0;           // bytes of an oversized block still to skip
  bool skip_line_ = false;    // inside an oversized text reply
  bool after_block_ = false;  // a block just ended: its termination may follow
};

}  // namespace instsim
