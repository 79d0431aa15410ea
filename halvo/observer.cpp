/*
 * Holds one process-wide hook pointer, which the setter replaces and the getter reads back, and
 * maps operation codes to fixed text.
 */
#include "halvo/observer.h"

namespace halvo {

namespace {
// Borrowed, never deleted here: the installer keeps the object alive for as long as it may be
// called.
Observer* g_static_observer = nullptr;
}

// Defined out of line: as the first virtual function that is neither inline nor pure, it ties the
// vtable to this object file under the Itanium C++ ABI.
Observer::~Observer() = default;

void SetStaticObserver(Observer* observer) { g_static_observer = observer; }
Observer* StaticObserver() { return g_static_observer; }

const char* OpName(Op op) {
  // No default label, so a compiler that checks enum switches can report an enumerator added
  // without a text.
  switch (op) {
    case Op::kAddConfigEntry:
      return "AddConfigEntry";
    case Op::kAddLibrary:
      return "AddLibrary";
    case Op::kImportXolLib:
      return "ImportXolLib";
    case Op::kImportDriver:
      return "ImportDriver";
    case Op::kGetProxy:
      return "GetProxy";
    // The iterator texts drop the enumerator's Proxy part: kProxyFirst gives "First".
    case Op::kProxyFirst:
      return "First";
    case Op::kProxyNext:
      return "Next";
    case Op::kProxyIsDone:
      return "IsDone";
    case Op::kProxyCurrent:
      return "Current";
    case Op::kName:
      return "Name";
    case Op::kNumChildren:
      return "NumChildren";
    case Op::kChildAt:
      return "ChildAt";
    case Op::kNumArguments:
      return "NumArguments";
    case Op::kArgumentAt:
      return "ArgumentAt";
    case Op::kNumResults:
      return "NumResults";
    case Op::kResultAt:
      return "ResultAt";
    case Op::kCreateInstance:
      return "CreateInstance";
    case Op::kInvoke:
      return "Invoke";
    case Op::kReleaseInstance:
      return "ReleaseInstance";
    case Op::kTypeName:
      return "TypeName";
    case Op::kIsArray:
      return "IsArray";
    case Op::kIsKind:
      return "IsKind";
    case Op::kIsInputOnly:
      return "IsInputOnly";
    case Op::kClear:
      return "Clear";
    case Op::kSetValue:
      return "SetValue";
    case Op::kAddComplex:
      return "AddComplex";
    case Op::kValueText:
      return "ValueText";
    case Op::kRealPart:
      return "RealPart";
    case Op::kImagPart:
      return "ImagPart";
    case Op::kElementCount:
      return "ElementCount";
    case Op::kNumElementTexts:
      return "NumElementTexts";
    case Op::kElementTextAt:
      return "ElementTextAt";
    case Op::kNativeValues:
      return "NativeValues";
    case Op::kParseVal:
      return "ParseVal";
  }
  // Reached only by a value outside the cases, such as a cast integer; the result is never null.
  return "?";
}

}  // namespace halvo
