// The server-side object model as the client sees it: configured servers
// (ConfigParser) hold libraries, libraries hold types, types hold methods.
// Every element has a name and an ordered list of children. The objects belong
// to the method-server client library and stay valid while the HalvoProxy
// (and so the client) that produced them lives. Not thread-safe: one thread at
// a time per proxy.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "halvo_export.h"

namespace halvo {
struct ElementData;
class ModelBuilder;
}  // namespace halvo

class HALVO_EXPORT ElementInterface {
 public:
  virtual ~ElementInterface();
  ElementInterface(const ElementInterface&) = delete;
  ElementInterface& operator=(const ElementInterface&) = delete;

  const std::string& Name() const;
  // Number of children. May fetch them from the server first, so it throws
  // as any server operation does.
  size_t NumChildren() const;
  // REQUIRES: index < NumChildren(); otherwise throws a std::string.
  ElementInterface* ChildAt(size_t index) const;

 protected:
  explicit ElementInterface(std::unique_ptr<halvo::ElementData> data);

 private:
  friend class halvo::ModelBuilder;
  std::unique_ptr<halvo::ElementData> d_;
};

// One configured server: its children are LibraryInterface.
class HALVO_EXPORT ConfigParser : public ElementInterface {
 public:
  ~ConfigParser() override;

 private:
  friend class halvo::ModelBuilder;
  explicit ConfigParser(std::unique_ptr<halvo::ElementData> data);
};

// One imported library: its children are TypeInterface.
class HALVO_EXPORT LibraryInterface : public ElementInterface {
 public:
  ~LibraryInterface() override;

 private:
  friend class halvo::ModelBuilder;
  explicit LibraryInterface(std::unique_ptr<halvo::ElementData> data);
};

// One type of a library: its children are MethodInterface.
class HALVO_EXPORT TypeInterface : public ElementInterface {
 public:
  ~TypeInterface() override;

 private:
  friend class halvo::ModelBuilder;
  explicit TypeInterface(std::unique_ptr<halvo::ElementData> data);
};
