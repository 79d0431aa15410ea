// Resource names, the alias table and the resources that lead somewhere by
// their own form.
#include "server/driver/resource.h"

#include <cctype>

#include "server/driver/serial_port_name.h"

namespace halvod {
namespace driver {

namespace {

// The cast to unsigned char matters here and in the helpers below: the <cctype> functions are
// undefined for a negative value, which a plain char can hold for a byte above 127.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Parts of a resource between ":" separators; "[...]" stays one part, without
// its brackets when `keep_brackets` is false.
std::vector<std::string> Parts(const std::string& resource, bool keep_brackets) {
  // An empty part is dropped, which is why ":" and "::" separate alike: "GPIB0::20" meets two
  // colons, and the second finds nothing to push. Colons inside brackets are skipped by jumping to
  // the closing one, so "TCPIP::[::1]::5025::SOCKET" gives four parts. A "[" that is never closed
  // is taken as an ordinary character.
  std::vector<std::string> parts;
  std::string part;
  for (size_t k = 0; k < resource.size(); ++k) {
    const char c = resource[k];
    if (c == '[') {
      const size_t close = resource.find(']', k);
      if (close != std::string::npos) {
        part += keep_brackets ? resource.substr(k, close - k + 1)
                              : resource.substr(k + 1, close - k - 1);
        k = close;
        continue;
      }
    }
    if (c == ':') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool ParsePort(const std::string& s, uint16_t* out) {
  // The length check comes before std::stoul, so the value is at most 99999 and cannot overflow;
  // the range check then refuses 0 and anything above 65535. `out` is written only on success.
  if (!AllDigits(s) || s.size() > 5) return false;
  const unsigned long v = std::stoul(s);
  if (v == 0 || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

// A GPIB bus address, 0 to 30.
bool ParseBusAddress(const std::string& s, int* out) {
  // Two digits at most reach std::stoi, so it cannot throw. "30" passes, while "31" and "030" are
  // refused.
  if (!AllDigits(s) || s.size() > 2 || std::stoi(s) > 30) return false;
  *out = std::stoi(s);
  return true;
}

// A resource taken apart: its class word, its board (or, for ASRL, the port
// number or device path) and the parts after the first.
struct Parsed {
  std::string cls;                // "GPIB", "TCPIP", "ASRL", ...; "" when unknown
  std::string board;              // digits; ASRL: digits or a path
  std::vector<std::string> kept;  // later parts, brackets kept, case as written
  std::vector<std::string> bare;  // the same without brackets
  std::string normalized;
};

// Longest first, so that GPIB-VXI is not read as GPIB.
const char* const kClasses[] = {"GPIB-VXI", "TCPIP", "ASRL", "GPIB", "USB", "VXI", "PXI"};

// Splits the resource twice, with and without brackets, finds the class and board in the first
// part, then builds the normalised spelling. Both lookups of ResolveResource and the names of
// ParseAlias rest on it, so a change here must keep the two sides equal. An unknown class is no
// error: `cls` stays empty and the parts are only put in upper case.
Parsed Parse(const std::string& resource) {
  Parsed p;
  std::vector<std::string> kept = Parts(resource, true);
  std::vector<std::string> bare = Parts(resource, false);
  // An empty "[]" is a part with its brackets and none without them, so the lists would no longer
  // match index for index. Such a resource, like an empty one, comes back with an empty
  // `normalized`, which callers take as no resource.
  if (kept.empty() || bare.size() != kept.size()) return p;
  const std::string first = kept[0];
  p.kept.assign(kept.begin() + 1, kept.end());
  p.bare.assign(bare.begin() + 1, bare.end());
  const std::string upper_first = Upper(first);
  for (const char* c : kClasses) {
    const std::string cls = c;
    // The first class that matches ends the search, even when what follows it is no board: "GPIBX"
    // leaves `cls` empty and is not tried against the later words.
    if (upper_first.compare(0, cls.size(), cls) != 0) continue;
    const std::string rest = first.substr(cls.size());
    if (cls == "ASRL" || rest.empty() || AllDigits(rest)) {
      p.cls = cls;
      p.board = rest.empty() ? "0" : rest;
    }
    break;
  }
  std::vector<std::string> out;
  for (const std::string& k : p.kept) out.push_back(Upper(k));
  // Taken before the first part goes back in, so for a resource of one part such as "GPIB0" this
  // is empty and not the class word.
  const std::string last = out.empty() ? "" : out.back();
  if (p.cls.empty()) {
    out.insert(out.begin(), upper_first);
  } else if (p.cls == "ASRL") {
    // Going through a number drops leading zeros, so "ASRL01" and "ASRL1" normalise alike. Nine
    // digits fit an unsigned long of 32 bits.
    if (AllDigits(p.board)) p.board = std::to_string(std::stoul(p.board.substr(0, 9)));
    out.insert(out.begin(), "ASRL" + p.board);
    if (out.size() == 1) out.push_back("INSTR");
  } else {
    out.insert(out.begin(), p.cls + p.board);
    if (p.cls == "TCPIP" && out.size() >= 2 && last != "SOCKET") {
      // host[::device][::INSTR]
      const size_t body = out.size() - 1 - (last == "INSTR" ? 1 : 0);
      if (body == 1) out.insert(out.begin() + 2, "INST0");
      if (body == 1 || body == 2) {
        if (last != "INSTR") out.push_back("INSTR");
      }
    } else if (p.cls == "GPIB" && out.size() >= 2 && last != "INSTR") {
      // INSTR is implied only after one or two numeric parts, a primary and perhaps a secondary
      // address. "GPIB0" alone keeps its single part, so that an alias can stand for the whole
      // board.
      bool addresses = out.size() <= 3;
      for (size_t k = 1; k < out.size(); ++k) addresses = addresses && AllDigits(out[k]);
      if (addresses) out.push_back("INSTR");
    }
  }
  for (const std::string& part : out) {
    if (!p.normalized.empty()) p.normalized += "::";
    p.normalized += part;
  }
  return p;
}

std::string UnBracket(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// The "HOST:PORT" of an alias; HOST may be "[v6]". `port_needed` false lets
// the port be left out (answered as 0). False when malformed; `why` says how.
bool ParseHostPort(const std::string& text, bool port_needed, std::string* host, uint16_t* port,
                   std::string* why) {
  // Bracketed hosts are split at the bracket and others at the last colon. "[::1]:5025" closes at
  // index 4, so the host is "::1" and the port text starts at index 6.
  std::string port_text;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) {
      *why = "no \"]\" after the IPv6 host";
      return false;
    }
    *host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') {
        *why = "no \":PORT\"";
        return false;
      }
      port_text = text.substr(close + 2);
    } else if (port_needed) {
      *why = "no \":PORT\"";
      return false;
    }
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      if (port_needed) {
        *why = "no \":PORT\"";
        return false;
      }
      *host = text;
    } else {
      *host = UnBracket(text.substr(0, colon));
      port_text = text.substr(colon + 1);
    }
  }
  if (host->empty()) {
    *why = "no host";
    return false;
  }
  *port = 0;
  // With an optional port, an empty text leaves the 0 set above, which a VXI-11 endpoint takes as
  // "ask the portmapper". A port that is written must still be valid.
  if ((port_needed || !port_text.empty()) && !ParsePort(port_text, port)) {
    *why = "port \"" + port_text + "\" is not a number from 1 to 65535";
    return false;
  }
  return true;
}

struct Choice {
  const char* word;
  int value;
};

// Finds the word for `value` whatever its case and stores the matching enumerator. The words
// passed over are gathered on the way, so when none matches the message lists all the choices.
// `out` is untouched when it throws.
template <typename T, size_t N>
void Choose(const std::string& key, const std::string& value, const Choice (&choices)[N], T* out) {
  std::string words;
  for (const Choice& c : choices) {
    if (Lower(value) == c.word) {
      *out = static_cast<T>(c.value);
      return;
    }
    words += std::string(words.empty() ? "" : ", ") + c.word;
  }
  throw "serial setting " + key + " \"" + value + "\" is none of " + words;
}

}  // namespace

// Each value is checked in full before it is stored, so a throw leaves `s` as it was. Keys must
// match in case, while the word values need not.
void SetSerialSetting(SerialSettings* s, const std::string& key, const std::string& value) {
  using P = SerialSettings::Parity;
  using S = SerialSettings::StopBits;
  using F = SerialSettings::FlowControl;
  if (key == "baud") {
    // The limit of seven digits is tested before std::stoul runs, which keeps the conversion from
    // overflowing.
    if (!AllDigits(value) || value.size() > 7 || std::stoul(value) < 50) {
      throw "serial setting baud \"" + value + "\" is not a rate from 50 to 9999999";
    }
    s->baud = static_cast<unsigned>(std::stoul(value));
  } else if (key == "data_bits") {
    if (value.size() != 1 || value[0] < '5' || value[0] > '8') {
      throw "serial setting data_bits \"" + value + "\" is not 5, 6, 7 or 8";
    }
    s->data_bits = static_cast<unsigned>(value[0] - '0');
  } else if (key == "parity") {
    static const Choice kParity[] = {{"none", static_cast<int>(P::kNone)},
                                     {"odd", static_cast<int>(P::kOdd)},
                                     {"even", static_cast<int>(P::kEven)}};
    Choose(key, value, kParity, &s->parity);
  } else if (key == "stop_bits") {
    static const Choice kStop[] = {{"1", static_cast<int>(S::kOne)},
                                   {"1.5", static_cast<int>(S::kOnePointFive)},
                                   {"2", static_cast<int>(S::kTwo)}};
    Choose(key, value, kStop, &s->stop_bits);
  } else if (key == "flow_control") {
    static const Choice kFlow[] = {{"none", static_cast<int>(F::kNone)},
                                   {"xon_xoff", static_cast<int>(F::kXonXoff)},
                                   {"rts_cts", static_cast<int>(F::kRtsCts)}};
    Choose(key, value, kFlow, &s->flow_control);
  } else {
    throw "no serial setting \"" + key +
        "\" (expected baud, data_bits, parity, stop_bits or flow_control)";
  }
}

// Bits, parity and stop bits are run together in the usual short form: 7 data bits, even parity
// and 2 stop bits give "7E2". Flow control is named only when there is some.
std::string DescribeSerial(const SerialSettings& s) {
  using P = SerialSettings::Parity;
  using S = SerialSettings::StopBits;
  using F = SerialSettings::FlowControl;
  std::string out = std::to_string(s.baud) + " " + std::to_string(s.data_bits);
  out += s.parity == P::kNone ? "N" : s.parity == P::kOdd ? "O" : "E";
  out += s.stop_bits == S::kOne ? "1" : s.stop_bits == S::kTwo ? "2" : "1.5";
  if (s.flow_control == F::kXonXoff) out += " xon_xoff";
  if (s.flow_control == F::kRtsCts) out += " rts_cts";
  return out;
}

std::string NormalizeResource(const std::string& resource) { return Parse(resource).normalized; }

Alias ParseAlias(const std::string& text) {
  // The first "=" divides resource from target, so those in serial settings stay with the target:
  // "ASRL1=serial:/dev/ttyS0,baud=19200".
  const size_t eq = text.find('=');
  std::string target = eq == std::string::npos ? "" : text.substr(eq + 1);
  const std::string lower = Lower(target.substr(0, 7));
  const char* expected = "RESOURCE=HOST:PORT or RESOURCE=gateway:HOST:PORT";
  if (lower.compare(0, 6, "vxi11:") == 0) {
    expected = "RESOURCE=vxi11:HOST[:PORT][/DEVICE]";
  } else if (lower.compare(0, 7, "serial:") == 0) {
    expected = "RESOURCE=serial:PATH[,KEY=VALUE...]";
  }
  // Always throws; the Alias return type only lets callers write `return refuse(...)`. Where the
  // result is not returned, control still leaves ParseAlias there.
  auto refuse = [&](const std::string& why) -> Alias {
    throw "alias \"" + text + "\": " + why + " (expected " + expected + ")";
  };
  if (eq == std::string::npos) return refuse("no \"=\"");
  Alias a;
  a.resource = NormalizeResource(text.substr(0, eq));
  if (a.resource.empty()) return refuse("no resource before \"=\"");
  Endpoint& e = a.target;
  std::string why;
  if (lower.compare(0, 6, "vxi11:") == 0) {
    e.kind = TransportKind::kVxi11;
    target = target.substr(6);
    const size_t slash = target.find('/');
    e.device = slash == std::string::npos ? "inst0" : target.substr(slash + 1);
    if (e.device.empty() || e.device.find_first_of(": ") != std::string::npos) {
      return refuse("device name \"" + e.device + "\" is empty or holds \":\" or a blank");
    }
    if (!ParseHostPort(target.substr(0, slash), false, &e.host, &e.port, &why)) refuse(why);
    return a;
  }
  if (lower.compare(0, 7, "serial:") == 0) {
    e.kind = TransportKind::kSerial;
    target = target.substr(7);
    size_t comma = target.find(',');
    e.path = target.substr(0, comma);
    if (e.path.empty()) return refuse("no device path");
    // `comma` is the one before the current item. In "/dev/ttyS0,baud=19200,parity=odd" it is 10
    // and `next` is 21, so the item is the 10 characters "baud=19200". At the last item `next` is
    // npos, and the very large count takes the rest of the text. A trailing comma leaves an empty
    // item, which is refused for want of "=".
    while (comma != std::string::npos) {
      const size_t next = target.find(',', comma + 1);
      const std::string item = target.substr(comma + 1, next - comma - 1);
      const size_t is = item.find('=');
      if (is == std::string::npos) return refuse("setting \"" + item + "\" has no \"=\"");
      try {
        SetSerialSetting(&e.serial, item.substr(0, is), item.substr(is + 1));
        // Recorded only after SetSerialSetting accepted it, so a later replay meets no bad text. A
        // key given twice is kept twice, in order, and the last one wins.
        e.serial_given.emplace_back(item.substr(0, is), item.substr(is + 1));
      } catch (const std::string& bad) {
        return refuse(bad);
      }
      comma = next;
    }
    return a;
  }
  // `lower` holds just seven characters, too few for this prefix of eight, so the target is
  // lowered again.
  if (Lower(target.substr(0, 8)) == "gateway:") {
    e.kind = TransportKind::kGateway;
    target = target.substr(8);
  }
  if (!ParseHostPort(target, true, &e.host, &e.port, &why)) refuse(why);
  return a;
}

// The alias table is asked first and in order, so an alias overrides what the resource's own form
// says, and the first of two equal entries wins. Only when neither the exact name nor the board is
// found does the form decide.
Endpoint ResolveResource(const std::string& resource, const std::vector<Alias>& aliases) {
  const Parsed p = Parse(resource);
  const Alias* found = nullptr;
  bool board_alias = false;
  for (const Alias& a : aliases) {
    if (!p.normalized.empty() && a.resource == p.normalized) {
      found = &a;
      break;
    }
  }
  if (found == nullptr && !p.cls.empty()) {
    const std::string board = p.cls + p.board;
    for (const Alias& a : aliases) {
      if (a.resource == board) {
        found = &a;
        board_alias = true;
        break;
      }
    }
  }
  if (found != nullptr) {
    // A copy, because the bus address or device suffix below belongs to this resource and must not
    // reach the alias table.
    Endpoint e = found->target;
    if (e.kind == TransportKind::kGateway) {
      // A "++addr" gateway needs an address however its alias was found: "GPIB0::20::INSTR" takes
      // 20 from the first part after the board.
      if (p.bare.empty() || !ParseBusAddress(p.bare[0], &e.bus_address)) {
        throw "Instrument resource \"" + resource + "\" goes through the gateway " + e.host + ":" +
            std::to_string(e.port) + " but has no bus address from 0 to 30";
      }
    } else if (e.kind == TransportKind::kVxi11 && board_alias &&
               e.device.find(',') == std::string::npos) {
      int address = -1;
      if (p.bare.empty() || !ParseBusAddress(p.bare[0], &address)) {
        throw "Instrument resource \"" + resource + "\" goes through the VXI-11 gateway " + e.host +
            " (" + e.device + ") but has no bus address from 0 to 30";
      }
      e.device += "," + std::to_string(address);
    }
    return e;
  }
  Endpoint e;
  const std::string last = p.bare.empty() ? "" : Upper(p.bare.back());
  // The parts without brackets are used from here on, so "[::1]" gives the host "::1", in the case
  // it was written. `kind` keeps its default, a raw socket.
  if (p.cls == "TCPIP" && p.bare.size() == 3 && last == "SOCKET") {
    if (!ParsePort(p.bare[1], &e.port)) {
      throw "Instrument resource \"" + resource + "\": port \"" + p.bare[1] +
          "\" is not a number from 1 to 65535";
    }
    e.host = p.bare[0];
    return e;
  }
  if (p.cls == "TCPIP" && !p.bare.empty() && last != "SOCKET") {
    // The same count as in Parse: one part is a host with device "inst0", two are host and device.
    // The port stays 0.
    const size_t body = p.bare.size() - (last == "INSTR" ? 1 : 0);
    if (body == 1 || body == 2) {
      e.kind = TransportKind::kVxi11;
      e.host = p.bare[0];
      e.device = body == 2 ? p.bare[1] : "inst0";
      return e;
    }
  }
  if (p.cls == "ASRL" && p.bare.size() <= 1 && (p.bare.empty() || last == "INSTR")) {
    e.kind = TransportKind::kSerial;
    if (AllDigits(p.board)) {
      const unsigned long n = std::stoul(p.board.substr(0, 9));
      // "ASRL::INSTR" also ends here, since Parse fills in board 0 when none is written.
      if (n == 0) {
        throw "Instrument resource \"" + resource + "\": serial ports count from ASRL1 (" +
            NumberedSerialPort(1) + "); name a device path as ASRL/dev/...::INSTR";
      }
      e.path = NumberedSerialPort(n);
    } else {
      e.path = p.board;
    }
    return e;
  }
  throw "Instrument resource \"" + resource +
      "\" is not known: it is no TCPIP::host::port::SOCKET resource and no alias names it";
}

// Hosts are lowered because their names do not depend on case; a serial path does and is kept. A
// gateway's key ends in its bus address, so instruments behind one gateway stay apart, while a
// plain socket ends in "#-1".
std::string EndpointKey(const Endpoint& e) {
  switch (e.kind) {
    case TransportKind::kSocket:
    case TransportKind::kGateway:
      return "tcp:" + Lower(e.host) + ":" + std::to_string(e.port) + "#" +
             std::to_string(e.bus_address);
    case TransportKind::kVxi11:
      return "vxi11:" + Lower(e.host) + "/" + Lower(e.device);
    case TransportKind::kSerial:
      return "serial:" + e.path;
  }
  return "";
}

}  // namespace driver
}  // namespace halvod
