/*
 * Iterates over the servers of a shared session: call First, then Current and Next until IsDone.
 * Copies share the session but keep their own position, and a proxy without a session is done from
 * the start.
 */
#include "HalvoProxy.h"

#include "halvo/model.h"
#include "halvo/session.h"

namespace {
halvo::Observer* ObserverOf(const std::shared_ptr<halvo::Session>& s) {
  return s ? s->observer() : nullptr;
}
}  // namespace

HalvoProxy::HalvoProxy() : index_(0) {}
HalvoProxy::HalvoProxy(std::shared_ptr<halvo::Session> session)
    : session_(std::move(session)), index_(0) {}
HalvoProxy::HalvoProxy(const HalvoProxy&) = default;
HalvoProxy& HalvoProxy::operator=(const HalvoProxy&) = default;
HalvoProxy::~HalvoProxy() = default;

void HalvoProxy::First() {
  halvo::Notify(ObserverOf(session_), this, halvo::Op::kProxyFirst);
  index_ = 0;
}

void HalvoProxy::Next() {
  halvo::Notify(ObserverOf(session_), this, halvo::Op::kProxyNext);
  // Moves on without a bounds check; past the end IsDone is true and Current throws a std::string.
  ++index_;
}

bool HalvoProxy::IsDone() const {
  halvo::Notify(ObserverOf(session_), this, halvo::Op::kProxyIsDone);
  return !session_ || index_ >= session_->NumConfigs();
}

ConfigParser* HalvoProxy::Current() const {
  halvo::Notify(ObserverOf(session_), this, halvo::Op::kProxyCurrent);
  if (!session_ || index_ >= session_->NumConfigs()) {
    throw std::string("No configured server at position ") + std::to_string(index_);
  }
  return session_->ConfigAt(index_);
}
