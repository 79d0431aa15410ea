/*
 * Takes one server method through a cycle: reset() binds it and empties its arguments, Call()
 * invokes it and opens a walk over the results, and the two check functions guard each transfer.
 * checkInput() must pass before currentArgument() is used, and checkOutput() before
 * currentResult(), since neither getter tests anything itself. The instance handle is kept apart
 * from the binding and survives reset().
 */
#include "KsMethodInterface.h"

#include "KsUtilities.h"

namespace {
const char kNotBound[] = "CM Error: The call object is not bound to a method";
}

KsMethodInterface::KsMethodInterface()
    : m_inputIndex(0), m_errorFlag(0), m_method(nullptr), m_results(), m_instance() {}

KsMethodInterface::KsMethodInterface(MethodInterface* method)
    : m_inputIndex(0), m_errorFlag(0), m_method(nullptr), m_results(), m_instance() {
  reset(method);
}

KsMethodInterface::~KsMethodInterface() {
  m_results.reset();
  try {
    Release();
  } catch (...) {
    // A failed release cannot be reported from a destructor.
  }
}

void KsMethodInterface::reset(MethodInterface* method) {
  m_method = method;
  m_inputIndex = 0;
  m_errorFlag = 0;
  m_results.reset();
  if (m_method == nullptr) return;
  const size_t count = m_method->NumArguments();
  for (size_t i = 0; i < count; ++i) m_method->ArgumentAt(i)->Clear();
}

MethodInterface& KsMethodInterface::boundMethod() const {
  if (m_method == nullptr) throw std::string(kNotBound);
  return *m_method;
}

void KsMethodInterface::ConstructType() {
  MethodInterface& method = boundMethod();
  try {
    m_instance = method.CreateInstance();
  } catch (const std::string& message) {
    KsUtilities::throwCriticalErrorMessage(message);
  }
}

void KsMethodInterface::Call() {
  MethodInterface& method = boundMethod();
  // Dropped before the invocation so that a failed call leaves no earlier results to read; the
  // input position is then left unchanged too.
  m_results.reset();
  try {
    method.Invoke(m_instance);
  } catch (const std::string& message) {
    KsUtilities::throwCriticalErrorMessage(message);
  }
  m_results.reset(new ResultIterator<ArgResultInterface>(method));
  m_inputIndex = 0;
}

void KsMethodInterface::Release() {
  // Tested before boundMethod(), which would throw for an unbound object that has nothing to
  // release.
  if (m_instance.empty()) return;
  MethodInterface& method = boundMethod();
  try {
    method.ReleaseInstance(m_instance);
  } catch (const std::string&) {
    throw std::string("CM Error: Error releasing the object instance");
  }
  m_instance.clear();
}

void KsMethodInterface::fail(const char* text) {
  m_errorFlag = 1;
  throw std::string(text);
}

int KsMethodInterface::checkInput() {
  if (m_method == nullptr) fail(kNotBound);
  // With two arguments, positions 0 and 1 pass and 2 throws.
  if (m_inputIndex >= m_method->NumArguments()) fail("CM Error: Too many input arguments");
  return 1;
}

// Moves the walk past input-only results but not past the one it finds, so repeating the check
// stays on the same result.
int KsMethodInterface::checkOutput() {
  if (m_method == nullptr) fail(kNotBound);
  // Before the first successful Call() there is nothing to output.
  if (!m_results) fail("CM Error: No more arguments to output");
  while (!m_results->IsDone() && m_results->Current()->IsInputOnly()) m_results->Next();
  if (m_results->IsDone()) fail("CM Error: No more arguments to output");
  return 1;
}

ArgResultInterface* KsMethodInterface::currentArgument() const {
  return m_method->ArgumentAt(m_inputIndex);
}

ArgResultInterface* KsMethodInterface::currentResult() const { return m_results->Current(); }
