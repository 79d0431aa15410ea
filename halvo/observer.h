// Observer: a hook that the method-server client classes call before each of
// their operations, when one is installed. Test support installs one to record
// calls and to make any operation throw (a std::string, a character text or
// anything else); the real transport installs none, and a null hook costs one
// test of a pointer.
#pragma once

#include "HalvoValue.h"
#include "halvo_export.h"

namespace halvo {

enum class Op : uint8_t {
  // HalvoClient
  kAddConfigEntry,
  kAddLibrary,
  kImportXolLib,
  kImportDriver,
  kGetProxy,
  // HalvoProxy
  kProxyFirst,
  kProxyNext,
  kProxyIsDone,
  kProxyCurrent,
  // ElementInterface
  kName,
  kNumChildren,
  kChildAt,
  // MethodInterface
  kNumArguments,
  kArgumentAt,
  kNumResults,
  kResultAt,
  kCreateInstance,
  kInvoke,
  kReleaseInstance,
  // ArgResultInterface
  kTypeName,
  kIsArray,
  kIsKind,
  kIsInputOnly,
  kClear,
  kSetValue,  // the Value passed tells which overload
  kAddComplex,
  kValueText,
  kRealPart,
  kImagPart,
  kElementCount,
  // ArrayArgResult
  kNumElementTexts,
  kElementTextAt,
  kNativeValues,
  // ComplexArgResult
  kParseVal,
};

// The operation's text name, e.g. "SetValue".
HALVO_EXPORT const char* OpName(Op op);

class HALVO_EXPORT Observer {
 public:
  virtual ~Observer();
  // Called before `op` runs on `object` (the client-library object whose
  // operation it is). `value` is the value passed to SetValue/AddComplex, or
  // the handle/path text for instance and import operations; null otherwise.
  // May throw anything: the exception leaves the operation unchanged, before
  // it has had any effect.
  virtual void Before(const void* object, Op op, const Value* value) = 0;
};

// The hook for the static ComplexArgResult::ParseVal (null: none). Not
// synchronised: set it before any thread parses.
HALVO_EXPORT void SetStaticObserver(Observer* observer);
HALVO_EXPORT Observer* StaticObserver();

}  // namespace halvo
