/*
 * Loads one file with halvod's loader for its kind and reports either what the loader complained
 * of or the types the file offers. RunCheck picks the kind from the suffix, settles which file on
 * disk to open, and lets Load run the matching loader. A loader fails by throwing, so the text of
 * the exception becomes lines, and GroupProblems folds them into problems with their details. The
 * outcome then goes out as one JSON object or as indented text, and the exit code follows from
 * whether problems were found.
 */
#include "tools/halvoctl/check.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "server/driver/driver_library.h"
#include "server/library_host.h"
#include "server/native/native_library.h"
#include "server/xol/xol_library.h"
#include "server/xol/xol_reader.h"
#include "tools/halvoctl/exit_codes.h"
#include "tools/halvoctl/report.h"

namespace halvoctl {

namespace {

namespace fs = std::filesystem;

// Decides both how a path is resolved and which loader runs, so a new kind needs a case in
// KindName and in Load.
enum class FileKind { kNative, kXol, kDriver };

// The size test comes first because the subtraction is unsigned: a string shorter than the suffix
// would wrap round to a huge position.
bool EndsWith(const std::string& s, const char* suffix) {
  const std::string t = suffix;
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// The comparison is case-sensitive, and whatever has none of the listed suffixes, or no suffix, is
// taken for a driver file.
FileKind KindOfFile(const std::string& path) {
  if (EndsWith(path, ".xol")) return FileKind::kXol;
  if (EndsWith(path, ".dll") || EndsWith(path, ".so") || EndsWith(path, ".dylib")) {
    return FileKind::kNative;
  }
  return FileKind::kDriver;
}

const char* KindName(FileKind k) {
  switch (k) {
    case FileKind::kNative:
      return "native library";
    case FileKind::kXol:
      return "xol library";
    case FileKind::kDriver:
      return "driver";
  }
  return "";
}

// The error_code form answers false for a missing or unreachable path where the other form would
// throw. A directory is not a regular file and also answers false.
bool IsFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The file the server would open for `path`: a ".dll" name maps to this
// platform's file as halvod maps it; a file named as it is wins.
std::string ResolveNative(const std::string& path) {
  if (IsFile(path)) return path;
  // Candidates are tried in the order given and the first that exists wins. The empty string means
  // that none did, which RunCheck reports as a missing file.
  for (const std::string& candidate : halvod::NativeFileCandidates(path)) {
    if (IsFile(candidate)) return candidate;
  }
  return "";
}

std::shared_ptr<halvod::XolSettings> XolSettingsFor(const std::string& file,
                                                    const CommandLine& cl) {
  // The C library may lie beside the file, as in a library root.
  auto settings = std::make_shared<halvod::XolSettings>();
  // canonical throws for a path that does not exist, so the file must have passed IsFile before.
  // It also follows symbolic links: a link to /opt/x/a.xol makes /opt/x the root, not the folder
  // holding the link.
  settings->roots.push_back(fs::canonical(fs::absolute(file)).parent_path());
  settings->allowed_sonames = cl.sonames;
  return settings;
}

// Failure is told by an exception, not by the null at the end, which no kind reaches.
std::unique_ptr<halvod::HostedLibrary> Load(FileKind kind, const std::string& file,
                                            const CommandLine& cl) {
  switch (kind) {
    case FileKind::kNative:
      return halvod::LoadNativeLibrary(file);
    case FileKind::kXol:
      return halvod::LoadXolLibrary(file, XolSettingsFor(file, cl));
    case FileKind::kDriver:
      return halvod::LoadDriverLibrary(file, std::make_shared<halvod::DriverSettings>());
  }
  return nullptr;
}

// One problem: its first line ("file:line: reason") and the lines that say
// more about it.
using Problem = std::vector<std::string>;

// The loaders join problems and their detail lines alike; a line that names
// the file (`file_name` + ":") starts a problem, any other says more of the
// one before it.
std::vector<Problem> GroupProblems(const std::vector<std::string>& lines,
                                   const std::string& file_name) {
  // With a.xol as the name, the lines "a.xol:3: bad", "more", "a.xol:9: worse" give two problems,
  // the first of two lines. The slash in the second test finds the name at the end of a longer
  // path and keeps "/aa.xol:" from matching.
  std::vector<Problem> out;
  for (const std::string& line : lines) {
    const bool starts = line.compare(0, file_name.size() + 1, file_name + ":") == 0 ||
                        line.find("/" + file_name + ":") != std::string::npos;
    // The first line opens a problem even when it does not name the file, because back() needs an
    // element and the line must not be lost.
    if (starts || out.empty()) {
      out.push_back({line});
    } else {
      out.back().push_back(line);
    }
  }
  return out;
}

}  // namespace

int RunCheck(const CommandLine& cl, std::ostream& out, std::ostream& err) {
  const FileKind kind = KindOfFile(cl.path);
  const std::string file =
      kind == FileKind::kNative ? ResolveNative(cl.path) : (IsFile(cl.path) ? cl.path : "");
  // An empty name stands for a missing file of either sort, so no loader is ever given a path that
  // was not found.
  if (file.empty()) return ReportFailure(cl, out, err, kExitUsage, "no such file: " + cl.path);

  std::vector<std::string> lines;
  std::unique_ptr<halvod::HostedLibrary> library;
  try {
    library = Load(kind, file, cl);
  } catch (const std::string& text) {
    lines = ErrorLines(text);
  } catch (const std::exception& e) {
    // The path goes in front so that GroupProblems sees a line naming the file and starts a
    // problem with it.
    lines.push_back(file + ": " + e.what());
  }
  const std::vector<Problem> problems = GroupProblems(lines, fs::path(file).filename().string());
  // What imports but is likely a mistake (a ".xol" file's second method of
  // one name and argument count).
  std::vector<std::string> notes;
  if (library && kind == FileKind::kXol) {
    // This reads the file a second time, and only after a successful load, so a file with problems
    // has no notes.
    notes = halvod::xol::ReadXolFile(file, *XolSettingsFor(file, cl)).notes;
  }

  if (cl.json) {
    std::vector<std::string> quoted, types, quoted_notes;
    for (const std::string& n : notes) quoted_notes.push_back(JsonQuote(n));
    for (const Problem& p : problems) {
      std::vector<std::string> q;
      for (const std::string& line : p) q.push_back(JsonQuote(line));
      // A problem stays a list of its lines, which makes the "problems" field a list of lists.
      quoted.push_back(JsonList(q));
    }
    // After a failed load the library is null and "types" stays an empty list, so the field is
    // there either way.
    if (library) {
      for (const std::string& t : library->TypeNames()) {
        types.push_back("{\"name\":" + JsonQuote(t) +
                        ",\"methods\":" + std::to_string(library->Methods(t).size()) + "}");
      }
    }
    // The text begins with a comma because it continues an object already opened, by the success
    // head below or by JsonFailure.
    const std::string data = ",\"file\":" + JsonQuote(file) +
                             ",\"kind\":" + JsonQuote(KindName(kind)) +
                             ",\"problems\":" + JsonList(quoted) + ",\"types\":" + JsonList(types);
    if (problems.empty()) {
      out << "{\"ok\":true,\"command\":\"check\"" << data << "}\n";
      return kExitOk;
    }
    out << JsonFailure(cl, kExitProblems, lines, data);
    return kExitProblems;
  }
  if (!problems.empty()) {
    out << file << ": " << problems.size() << (problems.size() == 1 ? " problem" : " problems")
        << " (" << KindName(kind) << ")\n";
    for (const Problem& p : problems) {
      out << "  " << p.front() << "\n";
      for (size_t k = 1; k < p.size(); ++k) out << "      " << p[k] << "\n";
    }
    return kExitProblems;
  }
  // The library is null after a failed load, so the branch for problems has to return before this
  // line.
  const std::vector<std::string> names = library->TypeNames();
  out << file << ": ok (" << KindName(kind) << ", " << names.size()
      << (names.size() == 1 ? " type" : " types") << ")\n";
  for (const std::string& t : names) {
    const size_t n = library->Methods(t).size();
    out << "  " << t << ": " << n << (n == 1 ? " method" : " methods") << "\n";
  }
  for (const std::string& note : notes) out << "  note: " << note << "\n";
  return kExitOk;
}

}  // namespace halvoctl
