/*
 * Gives access to one method's arguments and results and runs it through the transport. A caller
 * fills the arguments, passes a handle to Invoke, reads the results and gives the handle back with
 * ReleaseInstance; CreateInstance supplies such a handle. The transport calls run inside
 * AtContractEdge.
 */
#include "MethodInterface.h"

#include "ArgResultInterface.h"
#include "halvo/contract_edge.h"
#include "halvo/model.h"

MethodInterface::MethodInterface(std::unique_ptr<halvo::ElementData> element,
                                 std::unique_ptr<halvo::MethodData> method)
    : ElementInterface(std::move(element)), m_(std::move(method)) {}
MethodInterface::~MethodInterface() = default;

size_t MethodInterface::NumArguments() const {
  halvo::Notify(m_->observer, this, halvo::Op::kNumArguments);
  return m_->arguments.size();
}

ArgResultInterface* MethodInterface::ArgumentAt(size_t index) const {
  halvo::Notify(m_->observer, this, halvo::Op::kArgumentAt);
  if (index >= m_->arguments.size()) {
    throw std::string("No argument ") + std::to_string(index) + " in method " + m_->ref.name;
  }
  // The method keeps ownership, so the pointer is good only as long as the method object.
  return m_->arguments[index].get();
}

size_t MethodInterface::NumResults() const {
  halvo::Notify(m_->observer, this, halvo::Op::kNumResults);
  return m_->results.size();
}

ArgResultInterface* MethodInterface::ResultAt(size_t index) const {
  halvo::Notify(m_->observer, this, halvo::Op::kResultAt);
  if (index >= m_->results.size()) {
    throw std::string("No result ") + std::to_string(index) + " in method " + m_->ref.name;
  }
  return m_->results[index].get();
}

std::string MethodInterface::CreateInstance() {
  halvo::Notify(m_->observer, this, halvo::Op::kCreateInstance);
  return halvo::AtContractEdge([&] { return m_->transport->CreateInstance(m_->ref); });
}

void MethodInterface::Invoke(const std::string& handle) {
  halvo::Value h = halvo::Value::Text(handle);
  halvo::Notify(m_->observer, this, halvo::Op::kInvoke, &h);
  // Results of an earlier call never survive a new one, not even a failed one.
  for (auto& r : m_->results) {
    halvo::ArgData& d = halvo::ModelBuilder::Data(*r);
    d.result = halvo::ResultValue();
    d.Invalidate();
  }
  std::vector<const std::vector<halvo::Value>*> args;
  args.reserve(m_->arguments.size());
  bool native = false;
  for (auto& a : m_->arguments) {
    const halvo::ArgData& d = halvo::ModelBuilder::Data(*a);
    // Pointers to the stored values are collected, not copies, so the arguments must not change
    // until the transport call returns.
    args.push_back(&d.values);
    // One packed argument is enough to send the whole call through InvokeNative. There args and
    // natives run in parallel, and index i means the same argument in both.
    native = native || d.native_type != halvo::NativeType::kNone;
  }
  // Results arrive in a separate list with one slot per declared result. If the call throws, the
  // move below is skipped and the results stay cleared instead of half filled.
  std::vector<halvo::ResultValue> delivered(m_->results.size());
  halvo::AtContractEdge([&] {
    if (native) {
      std::vector<halvo::NativeRange> natives;
      natives.reserve(m_->arguments.size());
      for (auto& a : m_->arguments) natives.push_back(halvo::ModelBuilder::Data(*a).NativeInput());
      m_->transport->InvokeNative(m_->ref, handle, args, natives, delivered);
    } else {
      m_->transport->Invoke(m_->ref, handle, args, delivered);
    }
  });
  for (size_t i = 0; i < m_->results.size(); ++i) {
    halvo::ModelBuilder::Data(*m_->results[i]).result = std::move(delivered[i]);
  }
}

void MethodInterface::ReleaseInstance(const std::string& handle) {
  halvo::Value h = halvo::Value::Text(handle);
  halvo::Notify(m_->observer, this, halvo::Op::kReleaseInstance, &h);
  halvo::AtContractEdge([&] { m_->transport->ReleaseInstance(m_->ref, handle); });
}
