// Message base and Envelope: an envelope shares the message it holds with the
// port that filled it, so the message lives while either holds it.
#include "Message.h"

Message::~Message() = default;

Envelope::Envelope() = default;
Envelope::~Envelope() = default;
Envelope::Envelope(const Envelope&) = default;
Envelope& Envelope::operator=(const Envelope&) = default;
