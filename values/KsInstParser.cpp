#include "KsInstParser.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kNullStringText[] = "The instrument string is NULL";

// Appends to `out` every character of `text` from `pos` up to the next ']' (or
// the end), "[" excepted. Answers the position of that ']', or npos.
size_t CollectGroup(const char* text, size_t pos, StringList& out) {
  for (; text[pos] != '\0'; ++pos) {
    if (text[pos] == ']') return pos;
    if (text[pos] != '[') out << text[pos];
  }
  return std::string::npos;
}

// Splits the resource into first part, separator (":" or "::"), address,
// separator, remainder, appending the parts to the (empty) lists. Only the
// last character of the first part is the board number, answered; an empty
// first part leaves the interface name empty and answers 0.
int SplitResource(const std::string& resource, StringList& interfaceName, StringList& address,
                  StringList& remainder) {
  const size_t firstColon = resource.find(':');
  const size_t firstPartLength = firstColon == std::string::npos ? resource.size() : firstColon;
  if (firstColon != std::string::npos) {
    size_t addressStart = firstColon + 1;
    if (addressStart < resource.size() && resource[addressStart] == ':') ++addressStart;
    size_t addressEnd = resource.find(':', addressStart);
    if (addressEnd == std::string::npos) addressEnd = resource.size();
    for (size_t i = addressStart; i < addressEnd; ++i) address << resource[i];
    // Without a separator after the address the remainder repeats it.
    const size_t remainderStart = addressEnd < resource.size() ? addressEnd + 1 : addressStart;
    for (size_t i = remainderStart; i < resource.size(); ++i) {
      if (resource[i] != ':') remainder << resource[i];
    }
  }
  if (firstPartLength < 1) return 0;
  for (size_t i = 0; i + 1 < firstPartLength; ++i) interfaceName << resource[i];
  return static_cast<signed char>(resource[firstPartLength - 1]) - '0';
}

}  // namespace

KsInstParser::KsInstParser() : m_port(0), m_boardNum(0) { set(nullptr); }

KsInstParser::KsInstParser(const char* instrumentString) : m_port(0), m_boardNum(0) {
  set(instrumentString);
}

const char* KsInstParser::set(const char* instrumentString) {
  m_resource = "";
  m_host = "";
  m_port = 0;
  m_interfaceName = "";
  m_address = "";
  m_boardNum = 0;
  m_remainder = "";
  m_errorText = "";

  if (instrumentString == nullptr) {
    m_errorText = kNullStringText;
    return m_errorText.consolidate();
  }

  // The three groups, each closed by ']'.
  size_t close = CollectGroup(instrumentString, 0, m_resource);
  if (close != std::string::npos) {
    close = CollectGroup(instrumentString, close + 1, m_host);
  }
  if (close != std::string::npos) {
    StringList portText;
    close = CollectGroup(instrumentString, close + 1, portText);
    if (close != std::string::npos) m_port = std::atoi(portText.consolidate());
  }

  m_boardNum = SplitResource(m_resource.consolidate(), m_interfaceName, m_address, m_remainder);
  return nullptr;
}
