// KsMethodInterface: the call object through which a component uses one
// server method. Inputs go in with operator<< in argument order, Call() runs
// the method, outputs come out with operator>> in result order; each operator
// returns the call object so that they chain.
//
// Ownership: the bound MethodInterface is not owned (it belongs to the
// KsInstClient that produced it, which must outlive this object); the output
// walk and the instance handle are owned, and the server-side instance is
// released on destruction. Not thread-safe: one thread at a time.
//
// Errors are thrown as std::string, most beginning "CM Error: "; before a
// conversion error the error flag is set to 1, and it stays 1 until the next
// binding.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ArgResultInterface.h"
#include "Complex.h"
#include "Fix.h"
#include "MethodInterface.h"
#include "PortHole.h"
#include "ResultIterator.h"
#include "State.h"
#include "ksinst_export.h"

class Array;

class KSINST_EXPORT KsMethodInterface {
 public:
  // Unbound: supports binding and destruction; every other operation throws
  // "CM Error: The call object is not bound to a method".
  KsMethodInterface();
  // REQUIRES: method != nullptr. Binds as reset() does, with no instance handle.
  explicit KsMethodInterface(MethodInterface* method);
  // Discards the output walk and releases the instance; a release failure is dropped.
  ~KsMethodInterface();
  KsMethodInterface(const KsMethodInterface&) = delete;
  KsMethodInterface& operator=(const KsMethodInterface&) = delete;

  // Binds to `method` (REQUIRES: non-null): positions and error flag back to
  // 0, the output walk discarded, every argument emptied. Keeps the instance
  // handle, so other methods of the same type run on the same instance.
  void reset(MethodInterface* method);

  // Asks the server for an object instance; an earlier handle is overwritten
  // (its instance is not released).
  void ConstructType();
  // Runs the method on the instance (if any) and opens a new output walk; the
  // input position returns to the first argument.
  void Call();
  // Releases the instance, if any; with no handle nothing is sent. On failure
  // the handle is kept so that a later Release() or the destructor retries.
  void Release();

  // Scalar inputs. bool, int, double, text and Fix use up the input position
  // before the value is set; Complex only after it has been set.
  KsMethodInterface& operator<<(bool value);
  KsMethodInterface& operator<<(int value);
  KsMethodInterface& operator<<(double value);
  KsMethodInterface& operator<<(const char* value);
  KsMethodInterface& operator<<(const Fix& value);
  KsMethodInterface& operator<<(const Complex& value);
  // Scalar outputs, read from the next result that is not input-only.
  KsMethodInterface& operator>>(std::string& value);
  KsMethodInterface& operator>>(bool& value);
  KsMethodInterface& operator>>(int& value);
  KsMethodInterface& operator>>(double& value);
  KsMethodInterface& operator>>(Fix& value);
  KsMethodInterface& operator>>(Complex& value);

  // Whole arrays. The output gives `array` a new buffer that the caller
  // releases with Array::free(); the array's earlier buffer is not released.
  KsMethodInterface& operator<<(Array& array);
  KsMethodInterface& operator>>(Array& array);

  // The value waiting on a port; results become the port's current value (a
  // new matrix handed to the port for array results, owned by the kernel).
  KsMethodInterface& operator<<(PortHole& port);
  KsMethodInterface& operator>>(PortHole& port);

  // Parameters.
  KsMethodInterface& operator<<(const State& param);
  KsMethodInterface& operator>>(State& param);

  // Read-only views of the call object's state.
  uint32_t inputIndex() const { return m_inputIndex; }
  int errorFlag() const { return m_errorFlag; }
  MethodInterface* method() const { return m_method; }
  const std::string& instance() const { return m_instance; }
  bool hasResults() const { return m_results != nullptr; }

 private:
  // Each answers 1 or throws (setting the error flag first).
  int checkInput();
  int checkOutput();
  // REQUIRES: bound. Throws the not-bound text otherwise.
  MethodInterface& boundMethod() const;
  // The argument at the input position. REQUIRES: checkInput() passed.
  ArgResultInterface* currentArgument() const;
  // The result the walk stands on. REQUIRES: checkOutput() passed.
  ArgResultInterface* currentResult() const;
  // Sets the error flag and throws `text`.
  [[noreturn]] void fail(const char* text);

  uint32_t m_inputIndex;
  int m_errorFlag;
  MethodInterface* m_method;                                      // not owned
  std::unique_ptr<ResultIterator<ArgResultInterface>> m_results;  // owned
  std::string m_instance;
};
