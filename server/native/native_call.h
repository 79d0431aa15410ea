// One call into a native library: the client's values marshalled into one
// halvo_value per parameter (arrays into host buffers the library may grow
// through alloc_array), the library function run with every failure caught,
// and the output values turned into results. An output array the library
// filled in a host buffer is handed to its result as it is (the buffer
// becomes the result's `keep`), so a large array is written once and never
// copied here. Where the calling thread has an OutputArena
// (server/output_arena.h: an isolated library's lane region), output arrays
// are placed in it, so that they are written where the reply is read from.
// Stateless; calls may run concurrently.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "HalvoValue.h"
#include "halvo/wire/result_value.h"
#include "server/native/native_description.h"

namespace halvod {
namespace native {

// Runs the type's constructor and answers the new instance.
// REQUIRES: type.create is set. Throws std::string when it fails.
void* Construct(const TypeInfo& type);

// Runs `method` on `instance` (null for types without state). `args[i]`
// holds the values of argument i; `results` is resized to the method's
// result count and filled. `head` names the method in errors ("Method Fir
// of type Dsp") and is called only for one. Throws std::string (detail
// lines joined by "****").
// `natives` (empty, or one per argument): natives[i] of a type other than
// kNone is argument i as native elements instead of values. An input-only
// array of the parameter's own element type is handed to the library where
// it lies (the library may write into it; nobody reads it afterwards); an
// in-out one is copied into a host buffer the library may grow; any other
// pairing goes through the value conversions, as values would.
void Call(const MethodInfo& method, void* instance,
          const std::vector<const std::vector<halvo::Value>*>& args,
          std::vector<halvo::ResultValue>& results, const std::function<std::string()>& head,
          const std::vector<halvo::NativeRange>& natives = {});

}  // namespace native
}  // namespace halvod
