/*
 * Registers a server, has it import one library and walks configs, libraries and types to the one
 * type that later method lookups work on. Both GetKsMethod forms go through selectMethod, which
 * tries halvo's direct lookup first and walks the type's children only when that declines.
 * Failures thrown as std::string are rewritten by KsUtilities::throwCriticalErrorMessage; the
 * reference form also translates other thrown types, the pointer form lets them through.
 */
#include "KsInstClient.h"

#include <cstring>
#include <string>

#include "ElementIterator.h"
#include "KsUtilities.h"
#include "MethodInterface.h"
#include "halvo/method_select.h"

namespace {

// Exact match: same length, same bytes.
bool SameText(const std::string& a, const char* b) {
  // Comparing the lengths first keeps memcmp inside a's bytes and tells a five-byte name "lib\0x"
  // from "lib", which a comparison stopping at the zero byte would not.
  const size_t n = std::strlen(b);
  return a.size() == n && std::memcmp(a.data(), b, n) == 0;
}

// Library names come from the server and may hold any byte: compared whole.
bool SameText(const std::string& a, const std::string& b) { return a == b; }

}  // namespace

KsInstClient::KsInstClient(const char* libraryPath, const char* typeName, const char* host,
                           int port)
    : m_client(), m_proxy(), m_type(nullptr) {
  // The int is taken modulo 65536.
  const uint16_t port16 = static_cast<uint16_t>(static_cast<unsigned int>(port) & 0xFFFFu);
  m_client.AddConfigEntry(host, port16);  // anything it throws leaves unchanged

  try {
    std::string libraryName;
    const size_t length = std::strlen(libraryPath);
    // Four characters or fewer import nothing: libraryName stays empty, and the walk below then
    // matches only a library with an empty name. ".dll" takes this way, "a.dll" is imported.
    if (length > 4) {
      const char* suffix = libraryPath + length - 4;
      if (std::strcmp(suffix, ".dll") == 0) {
        libraryName = m_client.AddLibrary(host, libraryPath, port16);
      } else if (std::strcmp(suffix, ".xol") == 0) {
        libraryName = m_client.ImportXolLib(host, libraryPath, port16);
      } else {
        libraryName = m_client.ImportDriver(host, libraryPath, port16);
      }
    }

    m_proxy = m_client.GetProxy();
    for (m_proxy.First(); !m_proxy.IsDone(); m_proxy.Next()) {
      ElementIterator<ConfigParser, LibraryInterface> libraries(*m_proxy.Current());
      for (libraries.First(); !libraries.IsDone(); libraries.Next()) {
        LibraryInterface* library = libraries.Current();
        if (!SameText(library->Name(), libraryName)) continue;
        ElementIterator<LibraryInterface, TypeInterface> types(*library);
        for (types.First(); !types.IsDone(); types.Next()) {
          TypeInterface* type = types.Current();
          if (SameText(type->Name(), typeName)) m_type = type;  // the last match wins
        }
      }
    }
  } catch (const std::string& message) {
    // Only std::string is translated; a const char* or other type leaves the constructor as
    // thrown.
    KsUtilities::throwCriticalErrorMessage(message);
  }

  // Checked outside the try, so this text is not prefixed twice and a "****" in a name stays as
  // given.
  if (m_type == nullptr) {
    throw std::string("CM Error: Type not found. The type name ") + typeName +
        " not found in the library " + libraryPath;
  }
}

KsInstClient::~KsInstClient() = default;

MethodInterface* KsInstClient::selectMethod(const char* name, int argCount, int occurrence) const {
  MethodInterface* found = nullptr;
  if (halvo::FindMethodQuietly(*m_type, name, argCount, occurrence, &found)) return found;
  // An observed type: walked through the calls its observer sees.
  if (occurrence < 0 || argCount < -1) return nullptr;
  int countdown = occurrence;
  ElementIterator<TypeInterface, MethodInterface> methods(*m_type);
  for (methods.First(); !methods.IsDone(); methods.Next()) {
    MethodInterface* method = methods.Current();
    if (!SameText(method->Name(), name)) continue;
    // Without an argument count the first method of that name wins, whatever the occurrence: ("f",
    // -1, 7) answers the first f.
    if (argCount == -1) return method;
    if (static_cast<int>(method->NumArguments()) != argCount) continue;
    if (countdown == 0) return method;
    // Only methods matching both name and count reach this step: among f(1), f(2), f(1),
    // occurrence 1 of the one-argument f is the third.
    --countdown;
  }
  return nullptr;
}

KsMethodInterface* KsInstClient::GetKsMethod(const char* name, int argCount, int occurrence) {
  try {
    MethodInterface* method = selectMethod(name, argCount, occurrence);
    return method == nullptr ? nullptr : new KsMethodInterface(method);
  } catch (const std::string& message) {
    KsUtilities::throwCriticalErrorMessage(message);
  }
}

void KsInstClient::GetKsMethod(KsMethodInterface& target, const char* name, int argCount,
                               int occurrence) {
  MethodInterface* method = nullptr;
  try {
    method = selectMethod(name, argCount, occurrence);
    if (method != nullptr) target.reset(method);
  } catch (const char* text) {
    if (text != nullptr && std::strstr(text, "Connection refused") != nullptr) {
      throw std::string("CM Error: ") + "Server is down. Please restart the server.";
    }
    throw std::string("CM Error: ") + (text != nullptr ? text : "");
  } catch (const std::string& message) {
    KsUtilities::throwCriticalErrorMessage(message);
  } catch (...) {
    throw std::string("CM Error: ");
  }
  // Thrown after the try, where the std::string clause above cannot catch it and add "CM Error: ".
  if (method == nullptr) {
    throw std::string("Method: ") + name + " with " + std::to_string(argCount) +
        " arguments not found";
  }
}
