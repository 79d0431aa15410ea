// How the readers of files that people write (driver files, ".xol" files,
// device files) report a problem: "<file>:<line>: <reason>", with what the
// reason quotes from the file shown so that the report stays one line.
// Stateless; safe from any thread.
#pragma once

#include <string>

namespace yamlfile {

// How much of a quoted text is escaped (as \xNN).
enum class Shown {
  kOneLine,    // control characters, so the text stays one line
  kOneDetail,  // also the "*" that would complete a "****", so the text never
               // splits a message whose details are joined by "****"
};

// `text` with its control characters (and, for kOneDetail, separator stars)
// written as \xNN.
std::string Printable(const std::string& text, Shown how);

// "<file>:<line>: <why>", `why` made Printable.
std::string Problem(const std::string& file, int line, const std::string& why, Shown how);

}  // namespace yamlfile
