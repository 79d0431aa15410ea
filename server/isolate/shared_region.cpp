/*
 * Creates, adopts and grows a file-backed mapping that two processes share. Create and Adopt both
 * end in Map, which takes over the descriptor; later Reserve grows the file and Cover follows
 * growth made by the other side, both through Remap. The file may be longer than this side's
 * mapping, so each asks for its size afresh. Remap may move the memory, so pointers taken from
 * data() do not outlive a growing call.
 */
#include "server/isolate/shared_region.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>

namespace halvod {
namespace isolate {

namespace {

// Reads errno, so callers build this text before close, which may overwrite it.
std::string Failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// With 4096-byte pages, 1 gives 4096 and 4097 gives 8192; 0 stays 0, which is why Create asks for
// at least 1, as mmap refuses an empty length.
size_t PageRounded(size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

int NewMemoryFile() {
#if defined(__linux__)
  int fd = memfd_create("halvod-lane", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) throw Failed("memfd_create");
  // Neither side may pull pages from under the other's mapping.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
    const std::string why = Failed("sealing the shared region");
    close(fd);
    throw why;
  }
  return fd;
#else
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = "/halvod-" + std::to_string(getpid()) + "-" + std::to_string(rd());
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) throw Failed("shm_open");
    // The name is needed only to open the object; the descriptor keeps it alive from here on.
    shm_unlink(name.c_str());
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }
  throw std::string("shm_open: no free name");
#endif
}

}  // namespace

std::unique_ptr<SharedRegion> SharedRegion::Map(int fd, size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    const std::string why = Failed("mapping the shared region");
    close(fd);
    throw why;
  }
  return std::unique_ptr<SharedRegion>(new SharedRegion(fd, static_cast<char*>(p), size));
}

std::unique_ptr<SharedRegion> SharedRegion::Create(size_t bytes) {
  const int fd = NewMemoryFile();
  const size_t size = PageRounded(bytes == 0 ? 1 : bytes);
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    const std::string why = Failed("sizing the shared region");
    close(fd);
    throw why;
  }
  return Map(fd, size);
}

std::unique_ptr<SharedRegion> SharedRegion::Adopt(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    close(fd);
    throw std::string("the shared region is not usable");
  }
  const size_t size = static_cast<size_t>(st.st_size);
  return Map(fd, size);
}

SharedRegion::~SharedRegion() {
  munmap(data_, size_);
  close(fd_);
}

size_t SharedRegion::FileSize() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) throw Failed("reading the shared region's size");
  return st.st_size < 0 ? 0 : static_cast<size_t>(st.st_size);
}

void SharedRegion::Reserve(size_t bytes, size_t limit) {
  if (bytes <= size_) return;
  if (bytes > limit) {
    throw "a call needs " + std::to_string(bytes) + " bytes of shared memory, more than the " +
        std::to_string(limit) + " allowed";
  }
  // Comparing with limit / 2 keeps the doubling from overflowing. With a limit of 64 MiB, a size
  // of 1 MiB goes to 2 MiB and one of 40 MiB goes straight to 64 MiB.
  size_t want = size_ > limit / 2 ? limit : 2 * size_;
  if (want < bytes) want = bytes;
  want = PageRounded(want);
  // The other side may have grown the file already; truncating to `want` would then shrink it, so
  // the longer size is mapped instead.
  const size_t file = FileSize();
  if (file < want && ftruncate(fd_, static_cast<off_t>(want)) != 0) {
    throw Failed("growing the shared region");
  }
  Remap(file > want ? file : want);
}

void SharedRegion::Populate(size_t from, size_t to) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Widened to whole pages: with 4096-byte pages, [5000, 9000) becomes [4096, 12288), cut at the
  // mapping's end.
  from = from / page * page;
  to = std::min(PageRounded(to), size_);
  if (from < to) madvise(data_ + from, to - from, MADV_POPULATE_WRITE);
#else
  (void)from;
  (void)to;
#endif
}

void SharedRegion::Cover(size_t bytes) {
  if (bytes <= size_) return;
  const size_t file = FileSize();
  if (file < bytes) {
    throw "a body of " + std::to_string(bytes) + " bytes in a shared region of " +
        std::to_string(file);
  }
  // Maps the whole file, not just `bytes`, so later bodies within it need no further remap.
  Remap(file);
}

void SharedRegion::Remap(size_t bytes) {
#if defined(__linux__)
  void* p = mremap(data_, size_, bytes, MREMAP_MAYMOVE);
#else
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p != MAP_FAILED) munmap(data_, size_);
#endif
  // data_ and size_ are still untouched here, so a failure leaves the old mapping in use.
  if (p == MAP_FAILED) throw Failed("mapping the shared region");
  data_ = static_cast<char*>(p);
  size_ = bytes;
}

}  // namespace isolate
}  // namespace halvod
