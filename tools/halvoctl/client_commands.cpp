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
#include "tools/halvoctl/exit_codes.h"
#include "tools/halvoctl/report.h"
#include "tools/halvoctl/value_reader.h"

namespace halvoctl {

namespace {

// A command line value that does not read as its type; exits with kExitUsage.
struct BadValue {
  std::string text;
};

// Kinds and variants are asked for, not read: probe a range far above any in use.
constexpr int kMaxKindProbe = 64;

int KindOf(const ArgResultInterface& a) {
  for (int k = 0; k <= kMaxKindProbe; ++k) {
    if (a.IsKind(k, 0)) return k;
  }
  return -1;
}

int VariantOf(const ArgResultInterface& a, int kind) {
  for (int v = 1; v <= kMaxKindProbe; ++v) {
    if (a.IsKind(kind, v)) return v;
  }
  return 0;
}

std::string Milliseconds(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.3f", ms);
  return buf;
}

// "native": the same rule as KsInstClient's constructor.
enum class PathKind { kNative, kXol, kDriver };
PathKind KindOfPath(const std::string& path) {
  if (path.size() > 4) {
    const std::string suffix = path.substr(path.size() - 4);
    if (suffix == ".dll") return PathKind::kNative;
    if (suffix == ".xol") return PathKind::kXol;
  }
  return PathKind::kDriver;
}

int Ping(const CommandLine& cl, std::ostream& out) {
  HalvoClient client;
  client.AddConfigEntry(cl.host, cl.port);
  std::vector<double> times;
  std::string config;
  size_t libraries = 0;
  for (int k = 0; k < cl.count; ++k) {
    const auto start = std::chrono::steady_clock::now();
    HalvoProxy proxy = client.GetProxy();  // connect, greet, read the catalog
    proxy.First();
    if (!proxy.IsDone()) {
      config = proxy.Current()->Name();
      libraries = proxy.Current()->NumChildren();
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    times.push_back(took.count());
    if (!cl.json) {
      out << "catalog of " << config << " (" << libraries
          << " libraries): time=" << Milliseconds(took.count()) << " ms\n";
    }
  }
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  if (cl.json) {
    std::vector<std::string> items;
    for (double t : times) items.push_back(Milliseconds(t));
    out << "{\"ok\":true,\"server\":" << JsonQuote(config) << ",\"libraries\":" << libraries
        << ",\"round_trips_ms\":" << JsonList(items)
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
  std::vector<TypeInterface*> types;
};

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

int Import(const CommandLine& cl, std::ostream& out) {
  HalvoClient client;
  client.AddConfigEntry(cl.host, cl.port);
  std::string name;
  switch (KindOfPath(cl.path)) {
    case PathKind::kNative:
      name = client.AddLibrary(cl.host, cl.path, cl.port);
      break;
    case PathKind::kXol:
      name = client.ImportXolLib(cl.host, cl.path, cl.port);
      break;
    case PathKind::kDriver:
      name = client.ImportDriver(cl.host, cl.path, cl.port);
      break;
  }
  HalvoProxy proxy = client.GetProxy();
  Library imported{name, {}};
  for (const Library& library : Libraries(proxy)) {
    if (library.name == name) imported = library;
  }
  if (cl.json) {
    out << "{\"ok\":true,\"path\":" << JsonQuote(cl.path) << ",\"library\":" << JsonQuote(name)
        << ",\"types\":" << TypeNamesJson(imported) << "}\n";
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
    out << "{\"ok\":true,\"libraries\":" << JsonList(items) << "}\n";
    return kExitOk;
  }
  if (libraries.empty()) out << "no libraries imported\n";
  for (const Library& library : libraries) {
    for (TypeInterface* t : library.types) out << library.name << "." << t->Name() << "\n";
    if (library.types.empty()) out << library.name << " (no types)\n";
  }
  return kExitOk;
}

std::string EntryJson(const ArgResultInterface& a, bool result) {
  const int kind = KindOf(a);
  std::string s = "{\"type\":" + JsonQuote(a.TypeName()) +
                  ",\"array\":" + (a.IsArray() ? "true" : "false") +
                  ",\"kind\":" + std::to_string(kind) +
                  ",\"variant\":" + std::to_string(kind < 0 ? 0 : VariantOf(a, kind));
  if (result) s += std::string(",\"input_only\":") + (a.IsInputOnly() ? "true" : "false");
  return s + "}";
}

std::string EntryText(const char* what, size_t index, const ArgResultInterface& a, bool result) {
  char head[32];
  std::snprintf(head, sizeof(head), "%s %zu", what, index);
  std::string line = "  ";
  line += head;
  line.resize(std::max<size_t>(line.size() + 1, 14), ' ');
  line += a.TypeName();
  line.resize(std::max<size_t>(line.size() + 1, 26), ' ');
  if (a.IsArray()) line += "array  ";
  const int kind = KindOf(a);
  line += kind < 0 ? std::string("kind ?") : "kind " + std::to_string(kind);
  if (kind >= 0 && VariantOf(a, kind) != 0) line += "." + std::to_string(VariantOf(a, kind));
  if (result && a.IsInputOnly()) line += "  input-only";
  return line + "\n";
}

int Methods(const CommandLine& cl, std::ostream& out, std::ostream& err) {
  HalvoClient client;
  client.AddConfigEntry(cl.host, cl.port);
  HalvoProxy proxy = client.GetProxy();
  std::vector<std::string> json_types;
  size_t found = 0;
  for (const Library& library : Libraries(proxy)) {
    for (TypeInterface* type : library.types) {
      if (type->Name() != cl.type && library.name + "." + type->Name() != cl.type) continue;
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
        for (size_t k = 0; k < m->NumArguments(); ++k) {
          out << EntryText("argument", k, *m->ArgumentAt(k), false);
        }
        for (size_t k = 0; k < m->NumResults(); ++k) {
          out << EntryText("result", k, *m->ResultAt(k), true);
        }
      }
      if (cl.json) {
        json_types.push_back("{\"library\":" + JsonQuote(library.name) +
                             ",\"type\":" + JsonQuote(type->Name()) +
                             ",\"methods\":" + JsonList(json_methods) + "}");
      }
    }
  }
  if (found == 0) {
    return ReportFailure(
        cl.json, out, err, kExitFailed,
        "Type not found. The type name " + cl.type + " not found in any imported library");
  }
  if (cl.json) out << "{\"ok\":true,\"types\":" << JsonList(json_types) << "}\n";
  return kExitOk;
}

// The method KsInstClient::GetKsMethod would select: `occurrence`-th of
// those with the name and the argument count.
MethodInterface* SelectMethod(TypeInterface& type, const std::string& name, size_t arg_count,
                              int occurrence) {
  int countdown = occurrence;
  ElementIterator<TypeInterface, MethodInterface> methods(type);
  for (methods.First(); !methods.IsDone(); methods.Next()) {
    MethodInterface* m = methods.Current();
    if (m->Name() != name || m->NumArguments() != arg_count) continue;
    if (countdown-- == 0) return m;
  }
  return nullptr;
}

std::string ResultJson(const ArgResultInterface& r) {
  std::string value;
  if (const auto* array = dynamic_cast<const ArrayArgResult*>(&r)) {
    std::vector<std::string> items;
    for (size_t k = 0; k < array->NumElementTexts(); ++k) {
      items.push_back(JsonValue(r.TypeName(), array->ElementTextAt(k)));
    }
    value = JsonList(items);
  } else {
    value = JsonValue(r.TypeName(), r.ValueText());
  }
  return "{\"type\":" + JsonQuote(r.TypeName()) + ",\"array\":" + (r.IsArray() ? "true" : "false") +
         ",\"value\":" + value + "}";
}

int Call(const CommandLine& cl, std::ostream& out) {
  KsInstClient client(cl.path.c_str(), cl.type.c_str(), cl.host.c_str(), cl.port);
  TypeInterface& type = *client.type();

  // Every method is found before anything runs, so a typo costs no instance.
  std::vector<MethodInterface*> methods;
  for (const MethodCall& call : cl.calls) {
    MethodInterface* m = SelectMethod(type, call.method, call.args.size(), cl.occurrence);
    if (m == nullptr) {
      throw std::string("Method: ") + call.method + " with " + std::to_string(call.args.size()) +
          " arguments not found";
    }
    methods.push_back(m);
  }

  KsMethodInterface caller(methods.front());
  if (cl.construct) caller.ConstructType();
  std::vector<std::string> json_calls;
  for (size_t c = 0; c < methods.size(); ++c) {
    MethodInterface& m = *methods[c];
    caller.reset(&m);  // keeps the instance
    for (size_t k = 0; k < m.NumArguments(); ++k) {
      ArgResultInterface& arg = *m.ArgumentAt(k);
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
        std::string line = "  " + r.TypeName();
        line.resize(std::max<size_t>(line.size() + 1, 12), ' ');
        out << line << r.ValueText() << "\n";
        ++printed;
      }
    }
    if (!cl.json && printed == 0) out << "  (no results)\n";
    if (cl.json) {
      json_calls.push_back("{\"method\":" + JsonQuote(m.Name()) +
                           ",\"results\":" + JsonList(results) + "}");
    }
  }
  caller.Release();
  if (cl.json) {
    out << "{\"ok\":true,\"type\":" << JsonQuote(type.Name())
        << ",\"instance\":" << (cl.construct ? "true" : "false")
        << ",\"calls\":" << JsonList(json_calls) << "}\n";
  }
  return kExitOk;
}

}  // namespace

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
      default:
        return ReportFailure(cl.json, out, err, kExitUsage, "not a client command");
    }
  } catch (const BadValue& bad) {
    return ReportFailure(cl.json, out, err, kExitUsage, bad.text);
  } catch (const std::string& text) {
    return ReportFailure(cl.json, out, err, kExitFailed, text);
  } catch (const char* text) {
    // The client library's word for a server that does not answer.
    std::string t = text != nullptr ? text : "";
    const int code =
        t.find("Connection refused") != std::string::npos ? kExitUnreachable : kExitFailed;
    const std::string where = cl.host + ":" + std::to_string(cl.port);
    if (t.find(where) == std::string::npos) t += " [" + where + "]";
    return ReportFailure(cl.json, out, err, code, t);
  } catch (const std::exception& e) {
    return ReportFailure(cl.json, out, err, kExitFailed, e.what());
  }
}

}  // namespace halvoctl
