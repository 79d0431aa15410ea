// KsInstClient: a component's link to one type of one library on a method
// server. The constructor registers the server, has it import the library
// (chosen by the path's suffix: ".dll" native, ".xol" second format, anything
// else an instrument driver) and finds the type; GetKsMethod then selects the
// type's methods and binds call objects to them.
//
// The client owns its HalvoClient and HalvoProxy; the type, method and
// argument objects belong to the method-server client library and stay valid
// while this client lives, so call objects must not outlive it.
// Not thread-safe: one thread at a time.
#pragma once

#include "ElementInterface.h"
#include "HalvoClient.h"
#include "HalvoProxy.h"
#include "KsMethodInterface.h"
#include "ksinst_export.h"

class KSINST_EXPORT KsInstClient {
 public:
  // REQUIRES: all three texts non-null. Throws (see the error texts) when the
  // server, the import or the walk fails, or the type is not found.
  KsInstClient(const char* libraryPath, const char* typeName, const char* host, int port);
  ~KsInstClient();
  KsInstClient(const KsInstClient&) = delete;
  KsInstClient& operator=(const KsInstClient&) = delete;

  // A new call object bound to the selected method, owned (and deleted) by
  // the caller; null when nothing is selected. argCount -1 accepts any
  // argument count; occurrence counts from 0 among the methods with both the
  // name and the argument count.
  KsMethodInterface* GetKsMethod(const char* name, int argCount, int occurrence);
  // Rebinds `target` (keeping its instance handle); throws
  // "Method: <name> with <argCount> arguments not found" when nothing is selected.
  void GetKsMethod(KsMethodInterface& target, const char* name, int argCount, int occurrence);

  TypeInterface* type() const { return m_type; }

 private:
  MethodInterface* selectMethod(const char* name, int argCount, int occurrence) const;

  HalvoClient m_client;
  HalvoProxy m_proxy;
  TypeInterface* m_type;  // not owned; never null once constructed
};
