// Reading a command-line text as the values of one argument, by the
// argument's type name ("Double", "Int32[]", "Complex", ...), and storing
// them into the argument.
#pragma once

#include <string>
#include <vector>

#include "HalvoValue.h"

class ArgResultInterface;

namespace halvoctl {

// The values `text` stands for as an argument of `type_name`: one value for a
// scalar; for an array (`is_array`, or a name ending in "[]") one per element
// of a comma list, "" being the empty array. Double, Int32, Byte, Bool and
// Complex elements must read whole as such; any other type takes the text as
// it is. Throws std::string, naming the type and the text, when it does not read.
std::vector<halvo::Value> ReadValues(const std::string& type_name, bool is_array,
                                     const std::string& text);

// Replaces what `arg` holds with `values` (as ReadValues made them for it).
void StoreValues(ArgResultInterface& arg, const std::vector<halvo::Value>& values);

}  // namespace halvoctl
