// How halvoctl prints: plain text for people, one JSON object for scripts
// (--json), and failures in the library's own wording on stderr.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/halvoctl/command_line.h"

namespace halvoctl {

// A JSON string literal of `text` (UTF-8 passed through, controls escaped).
std::string JsonQuote(const std::string& text);
// A value as the library reports it (`text`), of `type_name`: a JSON number
// for Double/Int32/Byte texts that are numbers, true/false for Bool, else a string.
std::string JsonValue(const std::string& type_name, const std::string& text);
// `[a,b,...]` of already formatted JSON items.
std::string JsonList(const std::vector<std::string>& items);

// The lines of an error text: the server joins detail lines with "****",
// the library turns them into line feeds.
std::vector<std::string> ErrorLines(const std::string& text);

// Prints the failure (stderr: "halvoctl: " and its lines; with `cl.json`
// also {"ok":false,"command":NAME,"exit":code,"error":[lines]} on `out`) and
// answers `code`.
int ReportFailure(const CommandLine& cl, std::ostream& out, std::ostream& err, int code,
                  const std::string& text);
// The same JSON failure object without printing anything: the shape every
// failed command prints, with `extra` (",\"key\":value..." or "") after it.
std::string JsonFailure(const CommandLine& cl, int code, const std::vector<std::string>& lines,
                        const std::string& extra);

}  // namespace halvoctl
