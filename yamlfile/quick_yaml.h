// A quick reader for the plain YAML that driver and ".xol" files are written
// in: block maps and sequences, one-line flow maps and sequences, plain,
// single- and double-quoted one-line scalars, comments. It builds the same
// tree (nodes, texts and places) as the complete YAML reader for every text
// it takes, and takes no text it is unsure of: anything else (anchors,
// tags, block or multi-line scalars, tabs, carriage returns but those of
// "\r\n" line ends, bytes outside printable ASCII, several documents, and
// every error) is left to the
// complete reader, so that what a file means and how its errors read never
// depend on which reader ran.
// Stateless; safe from any thread.
#pragma once

#include <string>

#include "yamlfile/yaml_tree.h"

namespace yamlfile {

// Reads `text` into `*out` (which must be empty) and answers true, or
// answers false, leaving `*out` in an unspecified state, when the text is
// not in the plain subset above.
bool QuickRead(const std::string& text, Document* out);

}  // namespace yamlfile
