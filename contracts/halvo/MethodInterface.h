// MethodInterface: one method of a server-side type. Its arguments take input
// values; Invoke runs the method on the server and refreshes its results. The
// results list every parameter the method reports back, including in-only
// ones marked IsInputOnly(). Not thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "ElementInterface.h"
#include "halvo_export.h"

class ArgResultInterface;

namespace halvo {
struct MethodData;
}

class HALVO_EXPORT MethodInterface : public ElementInterface {
 public:
  ~MethodInterface() override;

  size_t NumArguments() const;
  // REQUIRES: index < NumArguments(); otherwise throws a std::string.
  ArgResultInterface* ArgumentAt(size_t index) const;
  size_t NumResults() const;
  // REQUIRES: index < NumResults(); otherwise throws a std::string.
  ArgResultInterface* ResultAt(size_t index) const;

  // Asks the server for a new instance of the method's type; answers its handle.
  std::string CreateInstance();
  // Runs the method with the arguments' current values on the instance named
  // by `handle` (empty: none) and replaces the results' values. When it
  // throws, the results hold no values.
  void Invoke(const std::string& handle);
  // Ends the instance named by `handle`.
  void ReleaseInstance(const std::string& handle);

 private:
  friend class halvo::ModelBuilder;
  MethodInterface(std::unique_ptr<halvo::ElementData> element,
                  std::unique_ptr<halvo::MethodData> method);
  std::unique_ptr<halvo::MethodData> m_;
};
