// What the library roots hold: the files an import may name, each with the
// kind of library its name makes it (".xol" a binding, a shared library of
// this platform native, ".drv" a driver). A listing for people choosing what
// to import; it loads nothing, so a file it lists may still fail to import.
// A shared library beside a ".xol" file of the same name ("libx.so" beside
// "x.xol") is that binding's C library and is left out.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "halvo/wire/catalog.h"

namespace halvod {

// Walks every root (links to folders are not followed; at most `max_depth`
// folders deep) and lists at most `max_files` files. `native_candidates`
// maps a requested ".dll" name to the files it may load (null: the name
// itself); each path once, sorted; a shared library is listed by the shortest ".dll" name that
// reaches it, so that the listed path imports it.
halvo::RootsListing ListRootFiles(
    const std::vector<std::filesystem::path>& roots,
    const std::function<std::vector<std::string>(const std::string&)>& native_candidates,
    size_t max_files, int max_depth = 8);

}  // namespace halvod
