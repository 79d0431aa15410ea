// HostedLibrary: one library the method server has loaded, seen through the
// catalog and call shapes the server speaks. Implementations, each behind a
// Load...Library(path, ...) of its own: native libraries
// (server/native/native_library.h), ".xol" bindings of C libraries
// (server/xol/xol_library.h), instrument drivers
// (server/driver/driver_library.h), and any of them in a host process of its
// own (server/isolate/isolated_library.h). Nothing here knows a host.
//
// Ownership: the server owns each HostedLibrary; instances created through it
// are named by opaque handle texts and live until ReleaseInstance or until
// the library is destroyed (which releases whatever is left).
//
// Failures: a host throws std::string texts (detail lines joined as
// halvo/wire/detail_lines.h says); the server core calls hosts through
// AtHostSeam, so above the seam every failure is a halvo::wire::Failure.
//
// Thread-safety: all methods may be called concurrently. Methods on different
// instances run concurrently; calls on one instance are serialised by the
// host, so a library's per-instance state needs no locking of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HalvoValue.h"
#include "halvo/wire/catalog.h"
#include "halvo/wire/failure.h"
#include "halvo/wire/result_value.h"

namespace halvod {

class HostedLibrary {
 public:
  HostedLibrary() = default;
  HostedLibrary(const HostedLibrary&) = delete;
  HostedLibrary& operator=(const HostedLibrary&) = delete;
  virtual ~HostedLibrary();

  // Names of the library's types, in the library's order.
  virtual std::vector<std::string> TypeNames() const = 0;
  // Methods of `type` in the library's order; the position in this list is
  // the method index of Invoke. Unknown type: empty.
  virtual std::vector<halvo::MethodSpec> Methods(const std::string& type) const = 0;
  // Creates an instance of `type` and answers its handle (unique for the
  // lifetime of this HostedLibrary). Throws std::string on failure (unknown
  // type, the library's constructor failed). A type without per-instance
  // state still gets a handle.
  virtual std::string CreateInstance(const std::string& type) = 0;
  // Destroys the instance; unknown handles are ignored. Never throws.
  virtual void ReleaseInstance(const std::string& type, const std::string& handle) = 0;
  // Runs method `method_index` of `type` on `handle` (may be empty for types
  // without per-instance state). `args[i]` holds the values of argument i;
  // `results` is resized to the method's result count and filled. Array
  // results may be native buffers kept alive by ResultValue::keep. Throws
  // std::string (detail lines joined by "****") on any failure.
  virtual void Invoke(const std::string& type, uint32_t method_index, const std::string& handle,
                      const std::vector<const std::vector<halvo::Value>*>& args,
                      std::vector<halvo::ResultValue>& results) = 0;
  // The same with native array arguments: `natives[i]` of a type other than
  // kNone holds argument i's elements in place (valid for the call; args[i]
  // is then empty). REQUIRES: natives.size() == args.size(). By default the
  // elements become values, as a client sending them one by one would make
  // them, and Invoke runs: hosts that take values see no difference.
  virtual void InvokeNative(const std::string& type, uint32_t method_index,
                            const std::string& handle,
                            const std::vector<const std::vector<halvo::Value>*>& args,
                            const std::vector<halvo::NativeRange>& natives,
                            std::vector<halvo::ResultValue>& results);
};

// The failure being handled, as the one failure type of the server core: a
// wire::Failure as it is; a std::string (what hosts and the driver, ".xol"
// and native code below them throw, and the wire's readers) as a kFailed
// Failure of that text; a standard exception as "the library failed: " and
// its what(); anything else as "the library failed with an exception of
// unknown type". REQUIRES: called inside a catch block.
halvo::wire::Failure CaughtFailure();

// Runs `work`, a call into a host, so that whatever it throws leaves as a
// wire::Failure (CaughtFailure): the seam where hosts' texts become the
// server's failures.
template <typename F>
decltype(auto) AtHostSeam(F&& work) {
  try {
    return std::forward<F>(work)();
  } catch (const halvo::wire::Failure&) {
    throw;
  } catch (...) {
    throw CaughtFailure();
  }
}

}  // namespace halvod
