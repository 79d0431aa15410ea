/*
 * Runs the halvoctl commands that talk to a server and prints their answers as text or as a single
 * JSON object. RunClientCommand chooses the function for the command and turns what it throws into
 * a failure report and an exit code. The catalog commands set up a HalvoClient with one host and
 * port, take a HalvoProxy from it and walk down from server to library, type and method. Call goes
 * through KsInstClient and KsMethodInterface, so that several calls can share one instance. Types
 * and methods are held as plain pointers that nothing here deletes, and each function keeps its
 * client and proxy in scope while it uses them.
 */
#include "tools/halvoctl/client_commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "ArgResultInterface.h"
#include "ElementInterface.h"
#include "ElementIterator.h"
#include "HalvoClient.h"
#include "HalvoProxy.h"
#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "MethodInterface.h"
#include "halvo/contract_edge.h"
#include "halvo/descriptions.h"
#include "halvo/wire/detail_lines.h"
#include "tools/halvoctl/exit_codes.h"
#include "tools/halvoctl/report.h"
#include "tools/halvoctl/value_reader.h"

namespace halvoctl {

namespace {

// A command line value that does not read as its type; exits with kExitUsage.
struct BadValue {
  // Says which argument is wrong and why. The struct keeps such a text apart from a plain
  // std::string, which RunClientCommand reports with kExitFailed.
  std::string text;
};

// Three decimals give microseconds: 1.23456 becomes "1.235". The text also goes into JSON
// unquoted, as a number. snprintf cuts an overlong value at the end of the buffer and does not
// write past it.
std::string Milliseconds(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.3f", ms);
  return buf;
}

// The start of every JSON answer: {"ok":true,"command":"NAME"
std::string JsonHead(Command c) { return "{\"ok\":true,\"command\":" + JsonQuote(CommandName(c)); }

// "native": the same rule as KsInstClient's constructor.
enum class PathKind { kNative, kXol, kDriver };
// A name needs at least one character before the suffix, so ".dll" alone counts as a driver. The
// size test also keeps size() - 4 from wrapping round. The comparison is case-sensitive, and other
// suffixes, ".so" among them, go to the driver import.
PathKind KindOfPath(const std::string& path) {
  if (path.size() > 4) {
    const std::string suffix = path.substr(path.size() - 4);
    if (suffix == ".dll") return PathKind::kNative;
    if (suffix == ".xol") return PathKind::kXol;
  }
  return PathKind::kDriver;
}

// Needs a count of at least 1: the summary reads the front, middle and back of the sorted times,
// which do not exist for an empty list.
int Ping(const CommandLine& cl, std::ostream& out) {
  HalvoClient client;
  client.AddConfigEntry(cl.host, cl.port);
  std::vector<double> times;
  std::string config;
  size_t libraries = 0;
  for (int k = 0; k < cl.count; ++k) {
    // The steady clock does not jump when the system time is set, so a difference cannot come out
    // negative.
    const auto start = std::chrono::steady_clock::now();
    HalvoProxy proxy = client.GetProxy();  // connect, greet, read the catalog
    proxy.First();
    // Only one server is configured, so the first entry is the whole answer. If there is none, the
    // name stays empty and the library count 0.
    if (!proxy.IsDone()) {
      config = proxy.Current()->Name();
      libraries = proxy.Current()->NumChildren();
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    times.push_back(took.count());
    // The line for each round is for text only, since in JSON it would break the single object
    // printed at the end.
    if (!cl.json) {
      out << "catalog of " << config << " (" << libraries
          << " libraries): time=" << Milliseconds(took.count()) << " ms\n";
    }
  }
  // Sorting a copy leaves the times in the order they were measured, which is how "round_trips_ms"
  // lists them.
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  // For an even count this is the upper of the two middle values: with 4 times it is index 2, the
  // third smallest, and with 5 it is the true middle.
  const double median = sorted[sorted.size() / 2];
  if (cl.json) {
    std::vector<std::string> items;
    for (double t : times) items.push_back(Milliseconds(t));
    out << JsonHead(cl.command) << ",\"server\":" << JsonQuote(config)
        << ",\"libraries\":" << libraries << ",\"round_trips_ms\":" << JsonList(items)
        << ",\"min_ms\":" << Milliseconds(sorted.front())
        << ",\"median_ms\":" << Milliseconds(median)
        << ",\"max_ms\":" << Milliseconds(sorted.back()) << "}\n";
  } else {
    out << cl.count << " round trips (connect, greeting, catalog): min "
        << Milliseconds(sorted.front()) << " / median " << Milliseconds(median) << " / max "
        << Milliseconds(sorted.back()) << " ms\n";
  }
  return kExitOk;
}

// Every library of every configured server, with its types.
struct Library {
  std::string name;
  // Borrowed from the catalog and not owned, so copying a Library copies only the pointers.
  std::vector<TypeInterface*> types;
};

// Flattens server, library and type into one list in catalog order. A library without types is
// kept with an empty list, and libraries of the same name on different servers stay separate
// entries.
std::vector<Library> Libraries(HalvoProxy& proxy) {
  std::vector<Library> all;
  for (proxy.First(); !proxy.IsDone(); proxy.Next()) {
    ElementIterator<ConfigParser, LibraryInterface> libraries(*proxy.Current());
    for (libraries.First(); !libraries.IsDone(); libraries.Next()) {
      Library library{libraries.Current()->Name(), {}};
      ElementIterator<LibraryInterface, TypeInterface> types(*libraries.Current());
      for (types.First(); !types.IsDone(); types.Next()) library.types.push_back(types.Current());
      all.push_back(library);
    }
  }
  return all;
}

std::string TypeNamesJson(const Library& library) {
  std::vector<std::string> names;
  for (TypeInterface* t : library.types) names.push_back(JsonQuote(t->Name()));
  return JsonList(names);
}

// Has the server import `path` by KsInstClient's suffix rule; answers the
// library's name.
std::string ImportPath(HalvoClient& client, const CommandLine& cl, const std::string& path) {
  switch (KindOfPath(path)) {
    case PathKind::kNative:
      return client.AddLibrary(cl.host, path, cl.port);
    case PathKind::kXol:
      return client.ImportXolLib(cl.host, path, cl.port);
    // Leaving the switch here lets the driver import also serve as the function's last return, so
    // every path returns a name.
    case PathKind::kDriver:
      break;
  }
  return client.ImportDriver(cl.host, path, cl.port);
}

int Import(const CommandLine& cl, std::ostream& out) {
  HalvoClient client;
  client.AddConfigEntry(cl.host, cl.port);
  const std::string name = ImportPath(client, cl, cl.path);
  // The proxy is taken after the import because getting it reads the catalog, and that has to hold
  // the new library.
  HalvoProxy proxy = client.GetProxy();
  // This entry without types stands in case the catalog lists no library of that name, so the
  // answer still names what was imported.
  Library imported{name, {}};
  for (const Library& library : Libraries(proxy)) {
    if (library.name == name) imported = library;
  }
  if (cl.json) {
    out << JsonHead(cl.command) << ",\"path\":" << JsonQuote(cl.path)
        << ",\"library\":" << JsonQuote(name) << ",\"types\":" << TypeNamesJson(imported) << "}\n";
    return kExitOk;
  }
  out << "imported " << cl.path << " as library " << name << "; types:";
  for (TypeInterface* t : imported.types) out << " " << t->Name();
  out << "\n";
  return kExitOk;
}

int Types(const CommandLine& cl, std::ostream& out) {
  HalvoClient client;
  client.AddConfigEntry(cl.host, cl.port);
  HalvoProxy proxy = client.GetProxy();
  const std::vector<Library> libraries = Libraries(proxy);
  if (cl.json) {
    std::vector<std::string> items;
    for (const Library& library : libraries) {
      items.push_back("{\"library\":" + JsonQuote(library.name) +
                      ",\"types\":" + TypeNamesJson(library) + "}");
    }
    out << JsonHead(cl.command) << ",\"libraries\":" << JsonList(items) << "}\n";
    return kExitOk;
  }
  // An empty catalog is no failure: text gives a hint on how to go on, JSON an empty list, and
  // both exit with kExitOk.
  if (libraries.empty()) {
    out << "no libraries imported yet: `halvoctl roots` lists what the library roots hold, "
           "`halvoctl import PATH` imports one\n";
  }
  for (const Library& library : libraries) {
    for (TypeInterface* t : library.types) out << library.name << "." << t->Name() << "\n";
    // Without this line a library that has no types would not show at all, since the loop above
    // prints one line for each type.
    if (library.types.empty()) out << library.name << " (no types)\n";
  }
  return kExitOk;
}

// The driver case leaves the switch for the last return, so the function never runs off its end.
const char* ImportKindName(halvo::ImportKind kind) {
  switch (kind) {
    case halvo::ImportKind::kNative:
      return "native";
    case halvo::ImportKind::kXol:
      return "xol";
    case halvo::ImportKind::kDriver:
      break;
  }
  return "driver";
}

int Resources(const CommandLine& cl, std::ostream& out) {
  const std::vector<halvo::ResourceEntry> entries =
      halvo::ListResources(cl.host, cl.port, cl.hosts);
  if (cl.json) {
    std::vector<std::string> items;
    for (const halvo::ResourceEntry& e : entries) {
      items.push_back("{\"resource\":" + JsonQuote(e.resource) + ",\"target\":" +
                      JsonQuote(e.target) + ",\"source\":" + JsonQuote(e.source) + "}");
    }
    out << JsonHead(cl.command) << ",\"resources\":" << JsonList(items) << "}\n";
    return kExitOk;
  }
  if (entries.empty()) out << "the server reaches no instrument resource it can list\n";
  for (const halvo::ResourceEntry& e : entries) {
    std::string source = e.source;
    // The source is cut or filled to exactly 12 columns.
    source.resize(12, ' ');
    std::string resource = e.resource;
    // Unlike the source, a resource name is only filled, never cut, because a shortened name could
    // not be used to open the instrument. One longer than 32 characters pushes its target to the
    // right.
    if (resource.size() < 32) resource.resize(32, ' ');
    out << source << resource << " " << e.target << "\n";
  }
  return kExitOk;
}

int Roots(const CommandLine& cl, std::ostream& out) {
  const halvo::RootsListing listing = halvo::ListRoots(cl.host, cl.port);
  if (cl.json) {
    std::vector<std::string> items;
    for (const halvo::RootFile& f : listing.files) {
      items.push_back("{\"path\":" + JsonQuote(f.path) +
                      ",\"kind\":" + JsonQuote(ImportKindName(f.kind)) + "}");
    }
    // The flag is written even when false, so a reader of the JSON can tell a complete list from
    // one the server cut short.
    out << JsonHead(cl.command) << ",\"files\":" << JsonList(items)
        << ",\"truncated\":" << (listing.truncated ? "true" : "false") << "}\n";
    return kExitOk;
  }
  if (listing.files.empty()) out << "the library roots hold no file an import takes\n";
  for (const halvo::RootFile& f : listing.files) {
    std::string line = ImportKindName(f.kind);
    // The longest kind name has 6 letters, so 8 columns leave at least two spaces before the path.
    line.resize(8, ' ');
    out << line << f.path << "\n";
  }
  if (listing.truncated) out << "(the server lists no more; there are further files)\n";
  return kExitOk;
}

// One argument or result: {"name":..,"type":..,"array":..,"kind":..[,"unit":..]
// [,"input_only":..]}; the kind in words (halvo::KindWords).
std::string EntryJson(const ArgResultInterface& a, bool result) {
  const halvo::ArgSpec& described = halvo::SpecOf(a);
  std::string s = "{\"name\":" + JsonQuote(described.name) +
                  ",\"type\":" + JsonQuote(a.TypeName()) +
                  ",\"array\":" + (a.IsArray() ? "true" : "false") +
                  ",\"kind\":" + JsonQuote(halvo::KindWords(described.kind));
  // The variant is written only when it is not 0 and the unit only when there is one, so a reader
  // has to take a missing variant as 0.
  if (described.variant != 0) s += ",\"variant\":" + std::to_string(described.variant);
  if (!described.unit.empty()) s += ",\"unit\":" + JsonQuote(described.unit);
  // Arguments have no such field: it tells results that only report an argument back from real
  // ones.
  if (result) s += std::string(",\"input_only\":") + (a.IsInputOnly() ? "true" : "false");
  return s + "}";
}

// Fills text to the width but keeps at least one space after it, and never cuts. With a width of
// 6, "abc" becomes 6 characters and "abcdefgh" becomes 9, so neighbouring columns cannot run
// together.
std::string Padded(std::string text, size_t width) {
  text.resize(std::max(text.size() + 1, width), ' ');
  return text;
}

// "  argument 0  x         Double[]  [kind 3]  [unit V]  [input-only]": the
// kind only when it is not the usual one (every host answers kNativeArgKind).
std::string EntryText(const char* what, size_t index, const ArgResultInterface& a, bool result,
                      size_t name_width) {
  const halvo::ArgSpec& described = halvo::SpecOf(a);
  // "  argument 0" has 12 characters and "  result 0" has 10. At 14 columns the names of both line
  // up for indexes up to 99.
  std::string line = Padded("  " + std::string(what) + " " + std::to_string(index), 14);
  // A dash holds the column when the library gives no name, so the type does not slide into its
  // place.
  line += Padded(described.name.empty() ? std::string("-") : described.name, name_width + 2);
  line += a.TypeName();
  // A variant other than 0 shows the kind even when it is the usual one, because the variant is
  // written as a suffix to it.
  if (described.kind != halvo::kNativeArgKind || described.variant != 0) {
    line += "  " + halvo::KindWords(described.kind);
    if (described.variant != 0) line += "." + std::to_string(described.variant);
  }
  if (!described.unit.empty()) line += "  unit " + described.unit;
  if (result && a.IsInputOnly()) line += "  input-only";
  return line + "\n";
}

// Measures arguments and results together so that both share one name column. It starts at 1, the
// width of the dash EntryText prints for a missing name.
size_t NameWidth(const MethodInterface& m) {
  size_t width = 1;
  for (size_t k = 0; k < m.NumArguments(); ++k) {
    width = std::max(width, halvo::SpecOf(*m.ArgumentAt(k)).name.size());
  }
  for (size_t k = 0; k < m.NumResults(); ++k) {
    width = std::max(width, halvo::SpecOf(*m.ResultAt(k)).name.size());
  }
  return width;
}

int Methods(const CommandLine& cl, std::ostream& out, std::ostream& err) {
  HalvoClient client;
  client.AddConfigEntry(cl.host, cl.port);
  // The import has to come before GetProxy, or the catalog read there would lack the library.
  // Without a path nothing is imported and the empty name lets all libraries through the filter
  // below.
  const std::string imported = cl.path.empty() ? "" : ImportPath(client, cl, cl.path);
  HalvoProxy proxy = client.GetProxy();
  std::vector<std::string> json_types;
  size_t found = 0;
  for (const Library& library : Libraries(proxy)) {
    if (!imported.empty() && library.name != imported) continue;
    for (TypeInterface* type : library.types) {
      // An empty type matches all of them. Otherwise the bare name and the name with its library
      // both match, as "Dsp" and "dsp.Dsp" do for type Dsp of library dsp, and a bare name may
      // match in several libraries.
      const bool wanted = cl.type.empty() || type->Name() == cl.type ||
                          library.name + "." + type->Name() == cl.type;
      if (!wanted) continue;
      // Counts matching types and not methods, so a type without methods is still found.
      ++found;
      std::vector<std::string> json_methods;
      ElementIterator<TypeInterface, MethodInterface> methods(*type);
      if (!cl.json) out << library.name << "." << type->Name() << "\n";
      for (methods.First(); !methods.IsDone(); methods.Next()) {
        MethodInterface* m = methods.Current();
        if (cl.json) {
          std::vector<std::string> args, results;
          for (size_t k = 0; k < m->NumArguments(); ++k) {
            args.push_back(EntryJson(*m->ArgumentAt(k), false));
          }
          for (size_t k = 0; k < m->NumResults(); ++k) {
            results.push_back(EntryJson(*m->ResultAt(k), true));
          }
          json_methods.push_back("{\"name\":" + JsonQuote(m->Name()) + ",\"arguments\":" +
                                 JsonList(args) + ",\"results\":" + JsonList(results) + "}");
          continue;
        }
        out << " " << m->Name() << ": " << m->NumArguments()
            << (m->NumArguments() == 1 ? " argument, " : " arguments, ") << m->NumResults()
            << (m->NumResults() == 1 ? " result\n" : " results\n");
        // Computed anew for each method, so one long name widens only the table it stands in.
        const size_t width = NameWidth(*m);
        for (size_t k = 0; k < m->NumArguments(); ++k) {
          out << EntryText("argument", k, *m->ArgumentAt(k), false, width);
        }
        for (size_t k = 0; k < m->NumResults(); ++k) {
          out << EntryText("result", k, *m->ResultAt(k), true, width);
        }
      }
      if (cl.json) {
        json_types.push_back("{\"library\":" + JsonQuote(library.name) +
                             ",\"type\":" + JsonQuote(type->Name()) +
                             ",\"methods\":" + JsonList(json_methods) + "}");
      }
    }
  }
  // This test stands before the JSON is printed, so a failed search does not put a success object
  // on the output as well.
  if (found == 0) {
    const std::string where =
        imported.empty() ? std::string("any imported library") : "the library " + cl.path;
    const std::string hint = imported.empty()
                                 ? "`halvoctl types` lists the imported types; "
                                   "`halvoctl methods PATH` imports a library first"
                                 : "`halvoctl methods " + cl.path + "` lists its types";
    return ReportFailure(
        cl, out, err, kExitFailed,
        halvo::wire::JoinDetail(
            "Type not found. The type name " + cl.type + " not found in " + where, hint));
  }
  if (cl.json) out << JsonHead(cl.command) << ",\"types\":" << JsonList(json_types) << "}\n";
  return kExitOk;
}

// The method KsInstClient::GetKsMethod would select: `occurrence`-th of
// those with the name and the argument count.
MethodInterface* SelectMethod(TypeInterface& type, const std::string& name, size_t arg_count,
                              int occurrence) {
  // Methods that differ in name or argument count do not use up the count. With occurrence 1 the
  // first match finds 1 and lowers it to 0, and the second finds 0 and is returned. Too few
  // matches, or a negative occurrence, end in null.
  int countdown = occurrence;
  ElementIterator<TypeInterface, MethodInterface> methods(type);
  for (methods.First(); !methods.IsDone(); methods.Next()) {
    MethodInterface* m = methods.Current();
    if (m->Name() != name || m->NumArguments() != arg_count) continue;
    if (countdown-- == 0) return m;
  }
  return nullptr;
}

// What `type` offers under `name`: the argument counts it takes, or that
// it has no such method.
std::string MethodHint(TypeInterface& type, const std::string& name, int occurrence) {
  // Gathers the count of each method of that name in catalog order, whatever number of arguments
  // the caller gave.
  std::vector<size_t> counts;
  ElementIterator<TypeInterface, MethodInterface> methods(type);
  for (methods.First(); !methods.IsDone(); methods.Next()) {
    if (methods.Current()->Name() == name) counts.push_back(methods.Current()->NumArguments());
  }
  if (counts.empty()) {
    return type.Name() + " has no method " + name + "; `halvoctl methods " + type.Name() +
           "` lists its methods";
  }
  std::string list;
  for (size_t k = 0; k < counts.size(); ++k) {
    // The test for the first entry comes before the test for the last, so a single count gets no
    // "or" in front. Counts 1, 2 and 3 read "1, 2 or 3".
    list += (k == 0 ? "" : k + 1 == counts.size() ? " or " : ", ") + std::to_string(counts[k]);
  }
  std::string hint = type.Name() + "." + name + " takes " + list +
                     (counts.size() == 1 && counts[0] == 1 ? " argument" : " arguments") +
                     ": give that many ARGs";
  // With an occurrence above 0 the argument count may be right and only the occurrence too high,
  // which the list of counts alone would not show.
  if (occurrence > 0) {
    hint += " (--occurrence " + std::to_string(occurrence) +
            " counts among methods of the same name and argument count, from 0)";
  }
  return hint;
}

std::string ResultJson(const ArgResultInterface& r) {
  std::string value;
  // The pointer form of dynamic_cast answers null for a result that is not an array, so this test
  // alone chooses between a list and a single value.
  if (const auto* array = dynamic_cast<const ArrayArgResult*>(&r)) {
    std::vector<std::string> items;
    for (size_t k = 0; k < array->NumElementTexts(); ++k) {
      // Each element is converted by itself under the result's type name, so an empty array gives
      // an empty list.
      items.push_back(JsonValue(r.TypeName(), array->ElementTextAt(k)));
    }
    value = JsonList(items);
  } else {
    value = JsonValue(r.TypeName(), r.ValueText());
  }
  const halvo::ArgSpec& described = halvo::SpecOf(r);
  std::string unit;
  if (!described.unit.empty()) unit = ",\"unit\":" + JsonQuote(described.unit);
  return "{\"name\":" + JsonQuote(described.name) + ",\"type\":" + JsonQuote(r.TypeName()) +
         ",\"array\":" + (r.IsArray() ? "true" : "false") + ",\"value\":" + value + unit + "}";
}

// Finds all methods first, then makes the calls in order on one KsMethodInterface. Text is printed
// as each call ends, while JSON is gathered and printed last, so a call that fails leaves no
// half-written object. The command line must hold at least one call, because the first method sets
// up the caller.
int Call(const CommandLine& cl, std::ostream& out) {
  KsInstClient client(cl.path.c_str(), cl.type.c_str(), cl.host.c_str(), cl.port);
  // The type is reached through the client, which therefore has to stay in scope until the last
  // call is done.
  TypeInterface& type = *client.type();

  // Every method is found before anything runs, so a typo costs no instance.
  std::vector<MethodInterface*> methods;
  for (const MethodCall& call : cl.calls) {
    MethodInterface* m = SelectMethod(type, call.method, call.args.size(), cl.occurrence);
    if (m == nullptr) {
      // The library's own text first, then what the type does offer.
      throw halvo::wire::JoinDetail("Method: " + call.method + " with " +
                                        std::to_string(call.args.size()) + " arguments not found",
                                    MethodHint(type, call.method, cl.occurrence));
    }
    // Naming a method twice puts the same pointer in the list twice. Arguments and results live in
    // that object, so each round below has to store, call and print before the next one starts.
    methods.push_back(m);
  }

  KsMethodInterface caller(methods.front());
  // Done once, before the loop, so that all calls work on the same instance and one can build on
  // the state left by another.
  if (cl.construct) caller.ConstructType();
  std::vector<std::string> json_calls;
  for (size_t c = 0; c < methods.size(); ++c) {
    MethodInterface& m = *methods[c];
    caller.reset(&m);  // keeps the instance
    // SelectMethod matched the number of arguments, so the index k also stays within the values
    // given for this call.
    for (size_t k = 0; k < m.NumArguments(); ++k) {
      ArgResultInterface& arg = *m.ArgumentAt(k);
      // The try covers only reading and storing the value. A std::string thrown here means bad
      // input and becomes BadValue with kExitUsage, while one thrown by Call below passes on and
      // ends as kExitFailed.
      try {
        StoreValues(arg, ReadValues(arg.TypeName(), arg.IsArray(), cl.calls[c].args[k]));
      } catch (const std::string& why) {
        throw BadValue{"argument " + std::to_string(k) + " of " + type.Name() + "." + m.Name() +
                       ": " + why};
      }
    }
    caller.Call();

    std::vector<std::string> results;
    size_t printed = 0;
    if (!cl.json) out << type.Name() << "." << m.Name() << "\n";
    for (size_t k = 0; k < m.NumResults(); ++k) {
      const ArgResultInterface& r = *m.ResultAt(k);
      if (r.IsInputOnly()) continue;  // an argument reported back, unchanged
      if (cl.json) {
        results.push_back(ResultJson(r));
      } else {
        // "  Double    fraction = -0.75 V": the library's name and unit when it gives them.
        const halvo::ArgSpec& described = halvo::SpecOf(r);
        // The type takes 12 columns with its indent, so values line up under each other unless a
        // type name is longer than 9 characters.
        std::string line = Padded("  " + r.TypeName(), 12);
        if (!described.name.empty()) line += described.name + " = ";
        line += r.ValueText();
        if (!described.unit.empty()) line += " " + described.unit;
        out << line << "\n";
        ++printed;
      }
    }
    // Results that are input-only were skipped without being counted, so a method that has no
    // others also prints this line.
    if (!cl.json && printed == 0) out << "  (no results)\n";
    if (cl.json) {
      json_calls.push_back("{\"method\":" + JsonQuote(m.Name()) +
                           ",\"results\":" + JsonList(results) + "}");
    }
  }
  // Comes after the loop because releasing the instance any earlier would take it away from the
  // calls still to be made.
  caller.Release();
  if (cl.json) {
    out << JsonHead(cl.command) << ",\"type\":" << JsonQuote(type.Name())
        << ",\"instance\":" << (cl.construct ? "true" : "false")
        << ",\"calls\":" << JsonList(json_calls) << "}\n";
  }
  return kExitOk;
}

}  // namespace

// The one place where failures thrown by the commands become exit codes. The client libraries
// throw std::string and character pointers as well as standard exceptions, and neither of the
// first two is caught by the handler for std::exception.
int RunClientCommand(const CommandLine& cl, std::ostream& out, std::ostream& err) {
  try {
    switch (cl.command) {
      case Command::kPing:
        return Ping(cl, out);
      case Command::kImport:
        return Import(cl, out);
      case Command::kTypes:
        return Types(cl, out);
      case Command::kMethods:
        return Methods(cl, out, err);
      case Command::kCall:
        return Call(cl, out);
      case Command::kRoots:
        return Roots(cl, out);
      case Command::kResources:
        return Resources(cl, out);
      // Reached when the caller passes a command that is not handled here, which is reported as
      // wrong usage.
      default:
        return ReportFailure(cl, out, err, kExitUsage, "not a client command");
    }
  } catch (const BadValue& bad) {
    return ReportFailure(cl, out, err, kExitUsage, bad.text);
  } catch (const std::string& text) {
    // Texts sent by the server and the "not found" text of Call arrive here: the server was
    // reached but the request failed.
    return ReportFailure(cl, out, err, kExitFailed, text);
  } catch (const char* text) {
    // The client library's text for a server that does not answer (or went
    // away), or for a missed call deadline; the library says which.
    const bool unreachable =
        halvo::KindOfContractText(text) == halvo::wire::Failure::Kind::kUnreachable;
    const int code = unreachable ? kExitUnreachable : kExitFailed;
    // A std::string cannot be built from a null pointer, so null becomes an empty text.
    std::string t = text != nullptr ? text : "";
    const std::string where = cl.host + ":" + std::to_string(cl.port);
    if (t.find(where) == std::string::npos) t += " [" + where + "]";
    return ReportFailure(cl, out, err, code, t);
  } catch (const std::exception& e) {
    return ReportFailure(cl, out, err, kExitFailed, e.what());
  }
}

}  // namespace halvoctl
