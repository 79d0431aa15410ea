// SharedRegion: memory both halvod and a library host process map, through
// which one lane's request and reply bodies pass (host_wire.h). Created by
// halvod (an anonymous memory file, sealed so that it can only grow: neither
// side can shrink it under the other's mapping), adopted by the host from the
// descriptor it inherits. Either side may grow it; the other maps the new
// size when a body says it needs it. The size only grows (a high-water mark)
// and the memory is reused by every call on the lane.
//
// Thread-safety: none; one lane is used by one call at a time.
#pragma once

#include <cstddef>
#include <memory>

namespace halvod {
namespace isolate {

class SharedRegion {
 public:
  // A new region of at least `bytes`. Throws std::string.
  static std::unique_ptr<SharedRegion> Create(size_t bytes);
  // The region behind `fd`, which it owns from now on. Throws std::string.
  static std::unique_ptr<SharedRegion> Adopt(int fd);
  ~SharedRegion();
  SharedRegion(const SharedRegion&) = delete;
  SharedRegion& operator=(const SharedRegion&) = delete;

  char* data() const { return data_; }
  size_t size() const { return size_; }
  int fd() const { return fd_; }

  // Makes at least `bytes` usable, growing the file (by doubling, up to
  // `limit`) when it is shorter. Throws std::string past `limit` or when the
  // system refuses; the old mapping stays then.
  void Reserve(size_t bytes, size_t limit);
  // Faults in [from, to) of the mapping (clipped to it) in one system call,
  // for a writer about to fill it: cheaper than a fault per page. Where the
  // kernel cannot, the pages fault in as they are written.
  void Populate(size_t from, size_t to);
  // Maps at least `bytes` that the other side has made usable. Throws
  // std::string when the file is shorter.
  void Cover(size_t bytes);

 private:
  SharedRegion(int fd, char* data, size_t size) : fd_(fd), data_(data), size_(size) {}
  // Maps `size` bytes of `fd`, which it owns from here on (closed on failure).
  static std::unique_ptr<SharedRegion> Map(int fd, size_t size);
  void Remap(size_t bytes);
  size_t FileSize() const;

  int fd_;
  char* data_;
  size_t size_;
};

}  // namespace isolate
}  // namespace halvod
