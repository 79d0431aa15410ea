/*
 * Cuts byte streams that arrive in arbitrary pieces into whole messages. Both splitters append
 * input to a buffer, take complete messages off its front and keep the rest for the next Feed.
 * ReplySplitter also carries state between calls for oversized replies and for the termination
 * that may follow a block, so pieces must be fed in stream order and Finish called last.
 */
#include "instsim/reply_stream.h"

#include <algorithm>

#include "instsim/block.h"

namespace instsim {

LineSplitter::LineSplitter(std::string termination, size_t max_line)
    : termination_(std::move(termination)), max_line_(max_line) {}

void LineSplitter::Feed(std::string_view bytes, std::vector<std::string>& lines) {
  buffer_.append(bytes);
  size_t start = 0;
  while (true) {
    const size_t end = buffer_.find(termination_, start);
    if (end == std::string::npos) break;
    // While dropping_ is set, this termination ends the overlong line, so its remainder is
    // discarded and normal splitting resumes after it.
    if (!dropping_) lines.push_back(buffer_.substr(start, end - start));
    dropping_ = false;
    start = end + termination_.size();
  }
  buffer_.erase(0, start);
  if (buffer_.size() > max_line_ + termination_.size()) {
    // Keep only what could be the start of the termination.
    buffer_.erase(0, buffer_.size() - (termination_.size() - 1));
    dropping_ = true;
  }
}

ReplySplitter::ReplySplitter(std::string termination, size_t max_reply)
    : termination_(std::move(termination)), max_reply_(max_reply) {}

void ReplySplitter::Feed(std::string_view bytes, std::vector<SplitReply>& replies) {
  // Bytes of an oversized block are consumed before they reach buffer_, which is empty as long as
  // skip_ is above zero.
  if (skip_ > 0) {
    const size_t n = std::min(skip_, bytes.size());
    skip_ -= n;
    bytes.remove_prefix(n);
    if (skip_ == 0) after_block_ = true;
  }
  buffer_.append(bytes);
  while (!buffer_.empty() && TakeOne(replies)) {
  }
}

// Needs a non-empty buffer_. It also returns true after merely changing state, without adding a
// reply, so that Feed's loop looks at the rest.
bool ReplySplitter::TakeOne(std::vector<SplitReply>& replies) {
  if (after_block_) {
    // The termination after a block belongs to it; anything else starts the next reply.
    const size_t n = std::min(buffer_.size(), termination_.size());
    if (buffer_.compare(0, n, termination_, 0, n) == 0) {
      // Only part of the termination is here, such as "\r" of "\r\n"; wait for the rest before
      // deciding.
      if (n < termination_.size()) return false;
      buffer_.erase(0, n);
    }
    after_block_ = false;
    return true;
  }
  if (skip_line_) {
    const size_t end = buffer_.find(termination_);
    if (end == std::string::npos) {
      buffer_.erase(0, buffer_.size() - std::min(buffer_.size(), termination_.size() - 1));
      return false;
    }
    buffer_.erase(0, end + termination_.size());
    skip_line_ = false;
    return true;
  }
  if (buffer_[0] == '#') {
    const BlockExtent extent = FindBlockExtent(buffer_);
    // A header size of zero means the length is not known yet. Once it is, an oversized block can
    // be rejected before its payload arrives.
    if (extent.state == BlockExtent::State::kNeedMore && extent.header_size == 0) return false;
    if (extent.state != BlockExtent::State::kNotABlock) {
      const size_t total = extent.header_size + extent.payload_size;
      if (total > max_reply_) {
        SplitReply reply;
        reply.binary = true;
        reply.too_large = true;
        replies.push_back(reply);
        const size_t have = std::min(buffer_.size(), total);
        // For "#240" and 20 payload bytes under a limit of 16, total is 44, have is 24 and 20
        // bytes remain to skip.
        skip_ = total - have;
        buffer_.erase(0, have);
        after_block_ = skip_ == 0;
        return true;
      }
      if (extent.state == BlockExtent::State::kNeedMore) return false;
      SplitReply reply;
      reply.binary = true;
      reply.bytes = buffer_.substr(0, total);
      replies.push_back(std::move(reply));
      buffer_.erase(0, total);
      after_block_ = true;
      return true;
    }
  }
  const size_t end = buffer_.find(termination_);
  if (end == std::string::npos) {
    if (buffer_.size() > max_reply_) {
      SplitReply reply;
      reply.too_large = true;
      replies.push_back(reply);
      buffer_.clear();
      skip_line_ = true;
    }
    return false;
  }
  SplitReply reply;
  reply.bytes = buffer_.substr(0, end);
  replies.push_back(std::move(reply));
  buffer_.erase(0, end + termination_.size());
  return true;
}

void ReplySplitter::Finish(std::vector<SplitReply>& replies) {
  // Leftovers of a skipped line were already reported as too_large, and after a block only a
  // partial termination can remain. A block cut short comes out with binary false.
  if (!buffer_.empty() && !skip_line_ && !after_block_) {
    SplitReply reply;
    reply.bytes = std::move(buffer_);
    replies.push_back(std::move(reply));
  }
  buffer_.clear();
}

}  // namespace instsim
