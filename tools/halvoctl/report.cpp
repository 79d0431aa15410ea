/*
 * Turns halvoctl's results and errors into text. JSON is put together from strings: JsonValue
 * decides whether a value may stand bare or must go through JsonQuote, and JsonList joins pieces
 * that are already JSON. A failure text is split once by ErrorLines; ReportFailure writes those
 * lines to the error stream and hands the same lines to JsonFailure when `cl.json` is set.
 */
#include "tools/halvoctl/report.h"

#include <cstdio>
#include <cstdlib>

#include "halvo/wire/detail_lines.h"

namespace halvoctl {

std::string JsonQuote(const std::string& text) {
  std::string q = "\"";
  // Unsigned, so that a UTF-8 byte such as 0xC3 compares above 0x20 and is copied; as a negative
  // char it would be taken for a control.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\t':
        q += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", c);
          q += buf;
        } else {
          q += static_cast<char>(c);
        }
    }
  }
  return q + "\"";
}

namespace {

// JSON's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(const std::string& s) {
  // k moves past one part at a time: "-2.5e-3" is used up whole, "01" stops after its 0 with k at
  // 1 of 2, and "1." fails for want of a digit after the point.
  size_t k = 0;
  auto digits = [&]() {
    size_t start = k;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    return k > start;
  };
  if (k < s.size() && s[k] == '-') ++k;
  if (k < s.size() && s[k] == '0') {
    ++k;
  } else if (!digits()) {
    return false;
  }
  if (k < s.size() && s[k] == '.') {
    ++k;
    if (!digits()) return false;
  }
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (!digits()) return false;
  }
  return k == s.size();
}

}  // namespace

std::string JsonValue(const std::string& type_name, const std::string& text) {
  std::string base = type_name;
  // An array's element is judged by the element type: "Int32[]" is cut to "Int32", so "7" comes
  // out bare.
  if (base.size() >= 2 && base.compare(base.size() - 2, 2, "[]") == 0) base.resize(base.size() - 2);
  if ((base == "Double" || base == "Int32" || base == "Byte") && IsJsonNumber(text)) return text;
  if (base == "Bool" && (text == "True" || text == "true")) return "true";
  if (base == "Bool" && (text == "False" || text == "false")) return "false";
  return JsonQuote(text);
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t k = 0; k < items.size(); ++k) {
    if (k > 0) s += ",";
    s += items[k];
  }
  return s + "]";
}

std::vector<std::string> ErrorLines(const std::string& text) {
  // "CM Error: " texts have had each marker turned into a line feed already.
  return halvo::wire::DetailLines(text);
}

std::string JsonFailure(const CommandLine& cl, int code, const std::vector<std::string>& lines,
                        const std::string& extra) {
  std::vector<std::string> quoted;
  for (const std::string& line : lines) quoted.push_back(JsonQuote(line));
  // The lines were quoted above, but `extra` goes in unchanged and so must already be valid JSON
  // members with their leading comma.
  return "{\"ok\":false,\"command\":" + JsonQuote(CommandName(cl.command)) +
         ",\"exit\":" + std::to_string(code) + ",\"error\":" + JsonList(quoted) + extra + "}\n";
}

int ReportFailure(const CommandLine& cl, std::ostream& out, std::ostream& err, int code,
                  const std::string& text) {
  const std::vector<std::string> lines = ErrorLines(text);
  // front() needs ErrorLines to answer at least one line.
  err << "halvoctl: " << lines.front() << "\n";
  for (size_t k = 1; k < lines.size(); ++k) err << "  " << lines[k] << "\n";
  if (cl.json) out << JsonFailure(cl, code, lines, "");
  return code;
}

}  // namespace halvoctl
