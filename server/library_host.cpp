/*
 * Gives hosts that take only values a way to serve native arrays: each native argument is expanded
 * into values and Invoke runs on the result.
 */
#include "server/library_host.h"

#include "halvo/wire/messages.h"

namespace halvod {

HostedLibrary::~HostedLibrary() = default;

void HostedLibrary::InvokeNative(const std::string& type, uint32_t method_index,
                                 const std::string& handle,
                                 const std::vector<const std::vector<halvo::Value>*>& args,
                                 const std::vector<halvo::NativeRange>& natives,
                                 std::vector<halvo::ResultValue>& results) {
  // Sized once up front, because `all` keeps pointers to its elements until Invoke returns.
  std::vector<std::vector<halvo::Value>> expanded(args.size());
  std::vector<const std::vector<halvo::Value>*> all(args);
  for (size_t k = 0; k < args.size() && k < natives.size(); ++k) {
    // kNone means the argument came as values, so the caller's own vector is passed on.
    if (natives[k].type == halvo::NativeType::kNone) continue;
    halvo::wire::NativeToValues(natives[k], &expanded[k]);
    all[k] = &expanded[k];
  }
  Invoke(type, method_index, handle, all, results);
}

}  // namespace halvod
