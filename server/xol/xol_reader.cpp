/*
 * Turns the YAML text of a ".xol" file into a checked Binding, without opening the C library it
 * names. ReadXolFile reads the file within its size limit and passes the text to ReadXolText,
 * which runs one Reader over it. For each method the Reader takes arguments and results first,
 * then the C parameters and the return value, which refer to them by index, and then checks the
 * method as a whole. Faults within methods are collected and thrown together, while a fault
 * elsewhere stops the reading at once. Both kinds leave as text of the form "file:line: reason".
 */
#include "server/xol/xol_reader.h"

#include <yaml-cpp/exceptions.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string_view>

#include "halvo/wire/detail_lines.h"
#include "server/fs/real_path.h"
#include "yamlfile/file_text.h"
#include "yamlfile/problems.h"
#include "yamlfile/yaml_load.h"

namespace halvod {
namespace xol {

namespace fs = std::filesystem;

namespace {

// Bounds on what one file may declare; far above any real binding.
constexpr size_t kMaxNameLength = 256;
constexpr size_t kMaxPathLength = 4096;
constexpr size_t kMaxTypes = 256;
constexpr size_t kMaxMethods = 4096;  // in the whole file
// Problems of methods reported at once; a file with more is far from ready.
constexpr size_t kMaxProblems = 20;

// "an Int32", "a Double[]": the article a type name takes.
std::string WithArticle(const std::string& type_name) {
  // Goes by the first letter alone, which is enough for the type names used here: "an Int32", "a
  // String". An empty name gets "a".
  const bool vowel =
      !type_name.empty() && std::string("AEIOUaeiou").find(type_name[0]) != std::string::npos;
  return (vowel ? "an " : "a ") + type_name;
}

// Both kinds of slash count on every platform, in step with ResolveXolLibrary, which turns
// backslashes into slashes. Only a name with neither can be a soname.
bool HasSeparator(const std::string& s) {
  return s.find('/') != std::string::npos || s.find('\\') != std::string::npos;
}

using Node = yamlfile::Node;

// Serves for one file: the method count and the noted problems build up over all its types and are
// never reset.
class Reader {
 public:
  Reader(const std::string& file, const XolSettings& settings) : file_(file), settings_(settings) {}

  Binding Read(const std::string& text) {
    yamlfile::Document doc;
    try {
      doc = yamlfile::LoadYaml(text);
    } catch (const YAML::Exception& e) {
      // Brackets inside {...} are YAML's list marks: the usual cause of a
      // flow that does not end is an unquoted array type.
      const bool flow = e.msg.find("flow") != std::string::npos;
      Fail(e.mark.is_null() ? 0 : e.mark.line + 1,
           e.msg + (flow ? " (inside {...} quote array types and texts with brackets or commas: "
                           "type: \"Double[]\")"
                         : ""));
    }
    const Node root = doc.Root();
    if (!root.IsMap()) Fail(root.IsDefined() ? Line(root) : 0, "the file is not a map of keys");
    Keys(root, {"library", "types"});
    Binding b;
    b.file = file_;
    const Node library = Need(root, "library");
    b.library_line = Line(library);
    const std::string named = Text(library, "library", kMaxPathLength);
    // ResolveXolLibrary throws a bare reason, since it knows nothing of lines; the position of the
    // "library" key is added here.
    try {
      b.library = ResolveXolLibrary(named, file_, settings_, &b.system_library);
    } catch (const std::string& why) {
      Fail(b.library_line, why);
    }
    const Node types = Need(root, "types");
    if (!types.IsSequence() || types.size() == 0) {
      Fail(Line(types),
           "types: a list of at least one type, each \"- name: T\" with its \"methods:\"");
    }
    if (types.size() > kMaxTypes)
      Fail(Line(types), "more than " + std::to_string(kMaxTypes) + " types");
    std::set<std::string> names;
    for (const Node& t : types) {
      b.types.push_back(ReadType(t));
      // The type is appended before its name is tested, so back() supplies both name and line. The
      // set compares names exactly, so names that differ in case are two types.
      if (!names.insert(b.types.back().name).second) {
        Fail(b.types.back().line, "a second type named " + b.types.back().name);
      }
    }
    // Has to come before the notes below. They number methods by occurrence, and a faulty method
    // is left out of its type, so in a file with problems the numbers could be wrong.
    if (!problems_.empty()) throw Joined();
    for (const Type& t : b.types) {
      std::map<std::pair<std::string, size_t>, int> seen;  // name, argument count -> occurrences
      for (const Method& m : t.methods) {
        // Counts from 0 and runs for every method, including those skipped on the next line;
        // otherwise the second of two would be numbered 0. With two methods M of 2 arguments and
        // one of 3, the second of the pair gets occurrence 1 and the third method starts again at
        // 0.
        const int occurrence = seen[{m.name, m.arguments.size()}]++;
        if (m.same_as_line == 0) continue;
        b.notes.push_back(
            file_ + ":" + std::to_string(m.line) + ": type " + t.name + " has a second method " +
            m.name + " with " + std::to_string(m.arguments.size()) +
            " arguments (the first is at line " + std::to_string(m.same_as_line) +
            "); callers reach this one only by occurrence " + std::to_string(occurrence) +
            " (GetKsMethod(\"" + m.name + "\", " + std::to_string(m.arguments.size()) + ", " +
            std::to_string(occurrence) + ")). Rename it if that is not meant");
      }
    }
    return b;
  }

 private:
  // Never returns, so code after a check may rely on what was checked, for example by indexing
  // with a number just shown not to be negative.
  [[noreturn]] void Fail(int line, const std::string& why) const {
    // What the file says is quoted so that it never holds the "****" that
    // separates a message's details.
    throw yamlfile::Problem(file_, line, why, yamlfile::Shown::kOneDetail);
  }

  static int Line(const Node& n) { return n.Mark().line + 1; }

  // Refuses keys other than `allowed`: a misspelt key would otherwise be
  // ignored silently.
  void Keys(const Node& map, std::initializer_list<std::string_view> allowed) const {
    for (auto it = map.begin(); it != map.end(); ++it) {
      const Node key = it->first;
      if (!key.IsScalar()) Fail(Line(key), "a key must be a word");
      const std::string& k = key.Scalar();
      if (std::none_of(allowed.begin(), allowed.end(),
                       [&](std::string_view a) { return k == a; })) {
        std::string list;
        for (std::string_view a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
        // The key is cut to the longest allowed name, so that a huge key does not make a huge
        // message.
        Fail(Line(key),
             "unknown key '" + k.substr(0, kMaxNameLength) + "' (expected " + list + ")");
      }
    }
  }

  // A key without a value, as in "name:" with nothing after it, counts as missing. The message
  // points at the enclosing map, as an absent key has no line of its own.
  Node Need(const Node& map, const char* key) const {
    const Node n = map[key];
    if (!n.IsDefined() || n.IsNull()) Fail(Line(map), std::string("missing '") + key + "'");
    return n;
  }

  // Answers a copy of the scalar's text as written, so numbers are still unparsed here. The length
  // bound is in bytes, and a zero byte is refused because it would end the text early wherever it
  // is used as a C string.
  std::string Text(const Node& n, const std::string& what, size_t max) const {
    if (!n.IsScalar()) Fail(Line(n), what + ": expected a single word or number");
    const std::string& s = n.Scalar();
    if (s.empty()) Fail(Line(n), what + " is empty");
    if (s.size() > max)
      Fail(Line(n), what + " is longer than " + std::to_string(max) + " characters");
    if (s.find('\0') != std::string::npos) Fail(Line(n), what + " contains a zero byte");
    return s;
  }

  // The constructor is read before the methods because ReadMethod asks t.IsObject() whether handle
  // parameters are allowed. Reversing the two would refuse the handles of every object type.
  Type ReadType(const Node& n) {
    if (!n.IsMap()) Fail(Line(n), "a type is a map with name and methods");
    Keys(n, {"name", "constructor", "destructor", "methods"});
    Type t;
    t.line = Line(n);
    t.name = Text(Need(n, "name"), "name", kMaxNameLength);
    const Node ctor = n["constructor"];
    const Node dtor = n["destructor"];
    // Both or neither: with a constructor alone, the instances it makes could not be freed.
    if (ctor.IsDefined() != dtor.IsDefined()) {
      Fail(t.line, "type " + t.name + ": constructor and destructor go together");
    }
    if (ctor.IsDefined()) {
      t.constructor_line = Line(ctor);
      // Two forms are accepted: the bare symbol name, or a map with the symbol and a list of
      // constant parameters.
      if (ctor.IsMap()) {
        Keys(ctor, {"symbol", "params"});
        t.constructor = Text(Need(ctor, "symbol"), "symbol", kMaxNameLength);
        const Node params = ctor["params"];
        if (params.IsDefined()) {
          if (!params.IsSequence()) Fail(Line(params), "params: a list of C parameters");
          if (params.size() > kMaxParams)
            Fail(Line(params), "more than " + std::to_string(kMaxParams) + " parameters");
          Method none;  // a constructor has no arguments to feed it
          for (size_t k = 0; k < params.size(); ++k) {
            Param p = ReadParam(params[k], k, none, true);
            // With the empty method, arg:, result: and len(NAME) already fail in ReadParam because
            // no such name exists. What remains to be caught here is "c: handle", which ReadParam
            // accepts as it is told that it is inside an object type.
            if (p.role != ParamRole::kComputed) {
              Fail(p.line, "a constructor's parameters are constants (value:)");
            }
            t.constructor_params.push_back(std::move(p));
          }
        }
      } else {
        t.constructor = Text(ctor, "constructor", kMaxNameLength);
      }
      t.destructor_line = Line(dtor);
      t.destructor = Text(dtor, "destructor", kMaxNameLength);
    }
    const Node methods = Need(n, "methods");
    if (!methods.IsSequence()) Fail(Line(methods), "methods: a list of methods");
    std::map<std::pair<std::string, size_t>, int> first_line;  // name, argument count -> line
    for (const Node& m : methods) {
      // Counted before the method is read and over the whole file, so faulty methods count too and
      // splitting methods among types does not get round the bound. This refusal lies outside the
      // try below, so it stops the reading.
      if (++method_count_ > kMaxMethods) {
        Fail(Line(m), "more than " + std::to_string(kMaxMethods) + " methods in one file");
      }
      // A faulty method is noted and the next one read, so that one import
      // (or `halvoctl check`) shows every method's problem at once.
      try {
        // Nothing is appended when ReadMethod throws, so a faulty method leaves no half-read entry
        // in the type.
        t.methods.push_back(ReadMethod(m, t));
      } catch (const std::string& problem) {
        problems_.push_back(problem);
        if (problems_.size() >= kMaxProblems) throw Joined();
        continue;
      }
      // The first method read of the same name and argument count, if any.
      Method& added = t.methods.back();
      const auto first =
          first_line.emplace(std::make_pair(added.name, added.arguments.size()), added.line);
      // emplace keeps the entry already present, so a third method of the same name and argument
      // count also refers to the first one's line, not the second's. Lines count from 1, which
      // leaves 0 free to mean "none before it".
      if (!first.second) added.same_as_line = first.first->second;
    }
    return t;
  }

  // The order of the list matters: a slot's position is the index that parameters, the return
  // value and expressions keep. An absent or null list is an empty one, for methods that take or
  // answer nothing.
  std::vector<Slot> ReadSlots(const Node& n, const std::string& what) {
    std::vector<Slot> slots;
    if (!n.IsDefined() || n.IsNull()) return slots;
    if (!n.IsSequence()) Fail(Line(n), what + ": a list of {name, type}");
    if (n.size() > kMaxParams)
      Fail(Line(n), "more than " + std::to_string(kMaxParams) + " " + what);
    for (const Node& s : n) {
      if (!s.IsMap()) Fail(Line(s), what + ": each entry is {name: ..., type: ...}");
      Keys(s, {"name", "type", "unit"});
      Slot slot;
      slot.line = Line(s);
      slot.name = Text(Need(s, "name"), "name", kMaxNameLength);
      if (s["unit"].IsDefined()) slot.unit = Text(s["unit"], "unit", kMaxNameLength);
      const Node type = Need(s, "type");
      const std::string word = Text(type, "type", kMaxNameLength);
      if (!ParseVType(word, &slot.type)) {
        Fail(Line(type), "unknown type '" + word +
                             "' (Double, Int32, Bool, Byte, String, Double[], Int32[], Byte[])");
      }
      // Names must be unique within a list, because everything later finds a slot by name and
      // IndexOf answers the first match. An argument and a result may share a name; they are
      // separate lists.
      if (IndexOf(slots, slot.name) >= 0) Fail(slot.line, "a second entry named " + slot.name);
      slots.push_back(slot);
    }
    return slots;
  }

  // Answers -1 for an unknown name, so a caller must test for that before it converts the index to
  // size_t. A plain search will do, as a list holds at most kMaxParams slots.
  static long IndexOf(const std::vector<Slot>& slots, const std::string& name) {
    for (size_t k = 0; k < slots.size(); ++k) {
      if (slots[k].name == name) return static_cast<long>(k);
    }
    return -1;
  }

  // A whole-number expression over the method's arguments, with its atoms
  // checked; with `buffers`, len(NAME) may also name a result's buffer (it
  // is checked to be one once every parameter is read).
  Expr ReadExpr(const Node& n, const Method& m, const std::string& what,
                bool buffers = false) const {
    const std::string text = Text(n, what, kMaxNameLength);
    Expr e;
    try {
      std::function<long(const std::string&)> result;
      // Left empty for a length:, so that the size of one buffer cannot be stated through the
      // buffer of a result. Only value: may do that.
      if (buffers) result = [&](const std::string& name) { return IndexOf(m.results, name); };
      e = ParseExpr(
          text, [&](const std::string& name) { return IndexOf(m.arguments, name); }, result);
    } catch (const std::string& why) {
      std::string hint;
      // Covers the likely slip of sizing something by a result's name: for "len(out)", where out
      // is a result, the hint names out and shows "capacity: out".
      if (!buffers && IndexOf(m.results, Inner(text)) >= 0) {
        hint = " (" + Inner(text) +
               " is a result: a buffer's size is passed in another parameter as capacity: " +
               Inner(text) + ")";
      }
      Fail(Line(n), what + ": " + why + hint);
    }
    for (const auto& term : e.terms) {
      for (const ExprAtom& atom : term) {
        // These must be skipped before the indexing below: a constant has no argument, and a
        // buffer atom's index counts results, so using it on m.arguments would pick an unrelated
        // slot or run past the end.
        if (atom.kind == ExprAtom::Kind::kConstant || atom.kind == ExprAtom::Kind::kBuffer) {
          continue;
        }
        const Slot& a = m.arguments[atom.argument];
        if (atom.kind == ExprAtom::Kind::kLength && !a.type.is_array) {
          Fail(Line(n), what + ": len(" + a.name + ") needs an array argument; " + a.name + " is " +
                            WithArticle(VTypeName(a.type)));
        }
        // A bare name must stand for one number. With x a Double[], "x" is refused and "len(x)"
        // accepted; a String has no numeric use in either form.
        if (atom.kind == ExprAtom::Kind::kArgument &&
            (a.type.is_array || a.type.base == VBase::kString)) {
          Fail(Line(n), what + ": " + a.name + " is " + WithArticle(VTypeName(a.type)) +
                            ", not a number (use len(" + a.name + ") for an array's length)");
        }
      }
    }
    return e;
  }

  // For C's own integer words, whose size is the platform's: the word of a
  // fixed size to write instead.
  static std::string SizedWordHint(const std::string& word) {
    // Longer words come before their own beginnings. "unsigned long long" also starts with
    // "unsigned long" and "unsigned", so with another order the first match would give the wrong
    // hint.
    static const std::pair<const char*, const char*> kWords[] = {
        {"unsigned long long", "uint64"},
        {"long long", "int64"},
        {"unsigned long", "uint64 or uint32"},
        {"unsigned short", "uint16"},
        {"unsigned int", "uint32"},
        {"unsigned", "uint32"},
        {"short", "int16"},
        {"long", "int64 on Linux, int32 on Windows"},
        {"int", "int32"},
        {"char", "int8, or const char* for a text"},
    };
    for (const auto& [c, sized] : kWords) {
      const std::string w = c;
      // The word must end, or go on with a space or '*', so "int" matches "int*" but not
      // "integer". For "int*" the hint reads "write int32 for C's int*".
      if (word.compare(0, w.size(), w) == 0 &&
          (word.size() == w.size() || word[w.size()] == ' ' || word[w.size()] == '*')) {
        return ": write " + std::string(sized) + " for C's " + w + word.substr(w.size());
      }
    }
    return "";
  }

  // NAME of "len(NAME)" or "out(NAME)", else the text itself.
  static std::string Inner(const std::string& text) {
    // Takes what lies between the first '(' and the last ')' and trims spaces: "len( x )" gives
    // "x". If there is nothing but spaces inside, both searches find nothing, npos + 1 wraps to 0
    // and the answer is empty.
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return text;
    std::string inner = text.substr(open + 1, close - open - 1);
    inner.erase(0, inner.find_first_not_of(' '));
    inner.erase(inner.find_last_not_of(' ') + 1);
    return inner;
  }

  // `length: out(NAME)`: answers NAME's index among the results (checked
  // once every parameter is read), or -1 when the text is no out(...).
  long OutLength(const Node& length, const Method& m, const std::string& where) const {
    const std::string text = Text(length, "length", kMaxNameLength);
    // Requires "(" or a space after "out", so an argument with a name like "output" is still read
    // as an expression. On -1 the caller does that by calling ReadExpr.
    if (text.compare(0, 4, "out(") != 0 && text.compare(0, 4, "out ") != 0) return -1;
    const long r = IndexOf(m.results, Inner(text));
    if (r < 0) {
      Fail(Line(length), where + ": length: out(" + Inner(text) +
                             ") names no result; out(NAME) "
                             "takes the result an in-out integer parameter fills");
    }
    return r;
  }

  // Compares number kinds only. Whether both sides are arrays or both scalars is checked by
  // ReadParam for each role.
  void CheckCompatible(const Param& p, const Slot& s, const std::string& where) const {
    if (!Compatible(p.c.base, s.type.base)) {
      Fail(p.line, where + ": " + s.name + " is " + WithArticle(VTypeName(s.type)) + ", which " +
                       CTypeText(p.c) + " cannot carry");
    }
  }

  // Picks the parameter's role from its C type and the keys given; each successful return sets
  // one. Order matters: capacity, handle and value stand alone and are settled first, so that the
  // code after them can count on an argument or a result. The method's slots must already be read,
  // while its other parameters may not be, so checks that involve those wait for CheckBuffers and
  // CheckCoverage.
  Param ReadParam(const Node& n, size_t index, const Method& m, bool in_object) {
    if (!n.IsMap()) Fail(Line(n), "a C parameter is a map {c: type, ...}");
    Keys(n, {"c", "name", "arg", "result", "value", "length", "capacity"});
    Param p;
    p.line = Line(n);
    std::string where = "C parameter " + std::to_string(index + 1);
    if (n["name"].IsDefined()) where += " (" + Text(n["name"], "name", kMaxNameLength) + ")";
    const Node ctype = Need(n, "c");
    const std::string word = Text(ctype, "c", kMaxNameLength);
    // void is a known C type because a return may have it, but a parameter may not.
    if (!ParseCType(word, &p.c) || p.c.base == CBase::kVoid) {
      Fail(Line(ctype), where + ": unknown C type '" + word + "'" + SizedWordHint(word) +
                            " (double, float, int8..int64, uint8..uint64, size_t, bool, "
                            "const char*, char*, handle, T* or const T* of a number)");
    }
    const Node arg = n["arg"];
    const Node result = n["result"];
    const Node value = n["value"];
    const Node length = n["length"];
    const Node capacity = n["capacity"];
    // The reason is built before the call even when ok is true, so it must not use a pointer that
    // could be null then. Where a message names such a slot, the test is an enclosing if with
    // only(false, ...) inside.
    auto only = [&](bool ok, const std::string& why) {
      if (!ok) Fail(p.line, where + ": " + why);
    };
    if (capacity.IsDefined()) {
      // The size of a result's buffer, so that it cannot disagree with the
      // buffer made for it: the same as value: len(NAME).
      only(!arg.IsDefined() && !result.IsDefined() && !length.IsDefined() && !value.IsDefined(),
           "capacity: stands alone (no arg, result, value or length)");
      only(!p.c.pointer && IsInteger(p.c.base),
           "capacity: needs a whole-number parameter (size_t, int32, ...), not " + CTypeText(p.c));
      const std::string name = Text(capacity, "capacity", kMaxNameLength);
      const long r = IndexOf(m.results, name);
      only(r >= 0, "capacity: no result named " + name +
                       " (capacity: NAME passes the size of the buffer result NAME is filled "
                       "through)");
      ExprAtom atom;
      atom.kind = ExprAtom::Kind::kBuffer;
      atom.argument = static_cast<size_t>(r);
      // An expression of a single term with a single atom, the buffer size of result r. Later code
      // thus needs no special case for capacity.
      p.value.terms = {{atom}};
      p.value.subtracted = {false};
      p.role = ParamRole::kComputed;
      return p;
    }

    if (p.c.base == CBase::kHandle) {
      only(!arg.IsDefined() && !result.IsDefined() && !value.IsDefined() && !length.IsDefined(),
           "a handle parameter takes nothing else");
      only(in_object, "a handle parameter in a type without a constructor");
      p.role = ParamRole::kHandle;
      return p;
    }
    if (value.IsDefined()) {
      only(!arg.IsDefined() && !result.IsDefined() && !length.IsDefined(),
           "value: stands alone (no arg, result or length)");
      only(!p.c.pointer && (IsInteger(p.c.base) || IsFloating(p.c.base)),
           "value: needs a number parameter, not " + CTypeText(p.c));
      p.role = ParamRole::kComputed;
      if (IsFloating(p.c.base)) {
        // A floating constant, unless the text is a whole-number expression.
        const std::string text = Text(value, "value", kMaxNameLength);
        char* end = nullptr;
        const double d = std::strtod(text.c_str(), &end);
        // A constant needs the whole text parsed and one of these letters in it: "2.5", "1e3" and
        // "nan" qualify. "10" parses fully but has none of them, and strtod reads nothing of
        // "len(x)", so both go to ReadExpr.
        if (end == text.c_str() + text.size() && text.find_first_of(".eEnN") != std::string::npos) {
          p.floating = true;
          p.number = d;
          return p;
        }
      }
      p.value = ReadExpr(value, m, where + " value", true);
      return p;
    }
    if (arg.IsDefined()) {
      p.argument = IndexOf(m.arguments, Text(arg, "arg", kMaxNameLength));
      only(p.argument >= 0, "arg: no argument named " + arg.Scalar());
    }
    if (result.IsDefined()) {
      p.result = IndexOf(m.results, Text(result, "result", kMaxNameLength));
      only(p.result >= 0, "result: no result named " + result.Scalar());
    }
    // From here on at least one of a and r below is not null, which the branches rely on when they
    // use one after finding the other null.
    only(p.argument >= 0 || p.result >= 0,
         "nothing feeds this parameter (give it arg, result, value, or c: handle)");
    const Slot* a = p.argument >= 0 ? &m.arguments[static_cast<size_t>(p.argument)] : nullptr;
    const Slot* r = p.result >= 0 ? &m.results[static_cast<size_t>(p.result)] : nullptr;

    if (p.c.base == CBase::kChar) {
      // With both given, the argument is looked at first, so two String slots reach the message
      // below that a text cannot go both ways.
      const Slot* s = a != nullptr ? a : r;
      if (s->type.base != VBase::kString || s->type.is_array) {
        only(false, s->name + " is " + WithArticle(VTypeName(s->type)) +
                        "; a char pointer carries a String");
      }
      if (a != nullptr) {
        only(r == nullptr, "a text goes in (const char*) or out (char*), not both");
        only(p.c.is_const, "a text argument is passed as const char*");
        only(!length.IsDefined(), "a text argument has no length: it ends at its zero byte");
        p.role = ParamRole::kTextIn;
        return p;
      }
      only(!p.c.is_const, "a text result is filled through char*, a buffer of length bytes");
      only(length.IsDefined(), "the text buffer for " + r->name +
                                   " has no length (length: 256, or length: out(NAME) for an "
                                   "in-out size parameter)");
      p.has_length = true;
      // For out(NAME) the length expression stays unset here, since the parameter that fills NAME
      // may come later in the list; CheckBuffers supplies it. Any other length is read at once.
      p.used_result = OutLength(length, m, where);
      if (p.used_result < 0) p.length = ReadExpr(length, m, where + " length");
      p.role = ParamRole::kTextOut;
      return p;
    }
    if (a != nullptr) CheckCompatible(p, *a, where);
    if (r != nullptr) CheckCompatible(p, *r, where);

    // A parameter passed by value can only bring something in. A result needs an address to be
    // written through, and an array needs a pointer, so both are refused and a single scalar
    // argument is left.
    if (!p.c.pointer) {
      if (r != nullptr) {
        only(false, "result " + r->name + " is filled through a pointer (" + CTypeText(p.c) +
                        "*) or the return value");
      }
      if (a->type.is_array) {
        only(false, "array argument " + a->name + " is passed through a pointer (const " +
                        CTypeText(p.c) + "*)");
      }
      only(!length.IsDefined(), "length: belongs to pointer parameters");
      p.role = ParamRole::kScalarIn;
      return p;
    }
    // The function reads and writes the same place, so the two slots must have the same shape, and
    // an array keeps the length of its argument. A scalar of this role is also what out(NAME)
    // refers to.
    if (a != nullptr && r != nullptr) {
      only(!p.c.is_const, "an in-out parameter cannot be const");
      only(a->type.is_array == r->type.is_array,
           a->name + " and " + r->name + " must both be arrays or both scalars");
      only(!length.IsDefined(), "an in-out array has its argument's length");
      p.role = a->type.is_array ? ParamRole::kArrayInOut : ParamRole::kScalarInOut;
      return p;
    }
    if (r != nullptr) {
      only(!p.c.is_const, "result " + r->name + " cannot be filled through a const pointer");
      if (!r->type.is_array) {
        only(!length.IsDefined(), "length: is for arrays");
        p.role = ParamRole::kScalarOut;
        return p;
      }
      only(length.IsDefined(),
           "array result " + r->name + " has no length (length: n, len(x), out(NAME), ...)");
      p.has_length = true;
      p.used_result = OutLength(length, m, where);
      if (p.used_result < 0) p.length = ReadExpr(length, m, where + " length");
      p.role = ParamRole::kArrayOut;
      return p;
    }
    // A scalar input that the C function wants by address. The pointer need not be const, but with
    // no result named, nothing the function writes there is answered.
    if (!a->type.is_array) {
      only(!length.IsDefined(), "length: is for arrays");
      p.role = ParamRole::kScalarRef;
      return p;
    }
    // Optional for an input array: it states how many elements the function reads, for when
    // another array decides that. With "length: len(x)" on y, a y of 2 elements beside an x of 3
    // is refused at the call. Without it, CheckCoverage asks that some parameter passes this
    // array's own length.
    if (length.IsDefined()) {
      p.has_length = true;
      p.length = ReadExpr(length, m, where + " length");
    }
    p.role = ParamRole::kArrayIn;
    return p;
  }

  Return ReadReturn(const Node& n, const Method& m) {
    Return r;
    if (!n.IsDefined() || n.IsNull()) return r;
    r.line = Line(n);
    // Never assigned to: assigning a Node rewrites the node it refers to.
    if (n.IsMap()) Keys(n, {"c", "result", "success"});
    // The return may be a bare type word, "return: int32", or a map whose "c" holds the word. The
    // bare form carries neither a result nor a success value.
    const Node ctype = n.IsMap() ? Need(n, "c") : n;
    const std::string word = Text(ctype, "return", kMaxNameLength);
    // The one pointer allowed is const char*, whose end is marked by its zero byte. Any other
    // pointer would come back with no known number of elements.
    if (!ParseCType(word, &r.c) || r.c.base == CBase::kHandle ||
        (r.c.pointer && !(r.c.base == CBase::kChar && r.c.is_const))) {
      Fail(Line(ctype),
           "unknown return type '" + word + "' (void, a number type, bool or const char*)");
    }
    if (!n.IsMap()) return r;
    const Node result = n["result"];
    if (result.IsDefined()) {
      r.result = IndexOf(m.results, Text(result, "result", kMaxNameLength));
      if (r.result < 0) Fail(Line(result), "return: no result named " + result.Scalar());
      const Slot& s = m.results[static_cast<size_t>(r.result)];
      if (r.c.base == CBase::kVoid) Fail(r.line, "a void return fills no result");
      if (s.type.is_array) Fail(r.line, "a return value fills a scalar result, not " + s.name);
      const bool text = r.c.base == CBase::kChar;
      // A text return and a String result must go together: the first test refuses either one
      // without the other, and numbers are compared by kind only when neither is a text.
      if (text != (s.type.base == VBase::kString) ||
          (!text && !Compatible(r.c.base, s.type.base))) {
        Fail(r.line, "return: " + s.name + " is " + WithArticle(VTypeName(s.type)) + ", which " +
                         CTypeText(r.c) + " cannot carry");
      }
    }
    const Node success = n["success"];
    if (success.IsDefined()) {
      if (!IsInteger(r.c.base) || r.c.pointer)
        Fail(Line(success), "success: needs an integer return");
      const std::string text = Text(success, "success", kMaxNameLength);
      // from_chars accepts no leading space or '+' and stops at the first character that does not
      // fit, so the end has to be checked as well: "0x0" would otherwise pass as 0. A number too
      // large for the field sets rc.ec.
      auto rc = std::from_chars(text.data(), text.data() + text.size(), r.success);
      if (rc.ec != std::errc() || rc.ptr != text.data() + text.size()) {
        Fail(Line(success), "success: a whole number, e.g. 0");
      }
      // A flag of its own is needed because 0 is itself a usual success value. A return may have
      // both a result and a success value.
      r.has_success = true;
    }
    return r;
  }

  Method ReadMethod(const Node& n, const Type& t) {
    if (!n.IsMap()) Fail(Line(n), "a method is a map with name, symbol and params");
    Keys(n, {"name", "symbol", "arguments", "results", "params", "return"});
    Method m;
    m.line = Line(n);
    m.name = Text(Need(n, "name"), "name", kMaxNameLength);
    const Node symbol = Need(n, "symbol");
    m.symbol_line = Line(symbol);
    m.symbol = Text(symbol, "symbol", kMaxNameLength);
    // Arguments and results come before params and return, which look names up in them. The
    // reverse order would report every name as unknown.
    m.arguments = ReadSlots(n["arguments"], "arguments");
    m.results = ReadSlots(n["results"], "results");
    const Node params = n["params"];
    if (params.IsDefined() && !params.IsNull()) {
      if (!params.IsSequence()) Fail(Line(params), "params: a list of C parameters");
      if (params.size() > kMaxParams) {
        Fail(Line(params), "more than " + std::to_string(kMaxParams) + " parameters");
      }
      for (size_t k = 0; k < params.size(); ++k) {
        m.params.push_back(ReadParam(params[k], k, m, t.IsObject()));
      }
    }
    m.ret = ReadReturn(n["return"], m);
    // Before CheckCoverage, because it fills in the length expressions of out(NAME) buffers, and
    // CheckCoverage looks through those expressions for the arguments they use.
    CheckBuffers(m);
    CheckCoverage(m);
    return m;
  }

  // The value of an expression of constants alone; false for any other, and
  // for one that overflows (the call refuses that).
  static bool ConstantValue(const Expr& e, int64_t* out) {
    // Past this line the expression names no argument or buffer, so the two lookups given to
    // Evaluate are placeholders whose zeros do not affect the value.
    if (!e.Constant()) return false;
    try {
      *out = xol::Evaluate(
          e, [](size_t) -> int64_t { return 0; }, [](size_t) -> size_t { return 0; });
    } catch (const std::string&) {
      return false;
    }
    return true;
  }

  static bool IsBuffer(ParamRole role) {
    return role == ParamRole::kTextOut || role == ParamRole::kArrayOut;
  }

  // The parameter that fills result r through a buffer, or null.
  static Param* BufferOf(Method& m, size_t r) {
    // Answers the first match. A second parameter filling the same result is refused afterwards by
    // CheckCoverage.
    for (Param& p : m.params) {
      if (IsBuffer(p.role) && p.result == static_cast<long>(r)) return &p;
    }
    return nullptr;
  }

  // What a buffer's size is tied to: len(NAME) and capacity: NAME name a
  // buffer, out(NAME) an in-out integer parameter, and a constant beside a
  // buffer of constant size is no larger than it.
  void CheckBuffers(Method& m) const {
    for (Param& p : m.params) {
      if (!IsBuffer(p.role) || p.used_result < 0) continue;
      const std::string& used = m.results[static_cast<size_t>(p.used_result)].name;
      const Param* size = nullptr;
      // Can find nothing even for a valid result name, when the result is filled by the return
      // value. That has no argument to size the buffer with, so it is refused below.
      for (const Param& q : m.params) {
        if (q.result == p.used_result) size = &q;
      }
      if (size == nullptr || size->role != ParamRole::kScalarInOut || !IsInteger(size->c.base)) {
        Fail(p.line, "length: out(" + used + ") needs " + used +
                         " filled by an in-out integer parameter, as in {c: size_t*, arg: room, "
                         "result: " +
                         used +
                         "}: its argument sizes the buffer, its value after the call says "
                         "how much was filled");
      }
      ExprAtom atom;
      atom.kind = ExprAtom::Kind::kArgument;
      atom.argument = static_cast<size_t>(size->argument);
      // The buffer is sized by what the caller passes in. With {c: size_t*, arg: room, result:
      // used}, the length becomes "room": a room of 16 makes 16 elements, and if used is 4 after
      // the call, 4 of them are the result.
      p.length.terms = {{atom}};
      p.length.subtracted = {false};
    }
    for (size_t k = 0; k < m.params.size(); ++k) {
      const Param& p = m.params[k];
      for (size_t r = 0; r < m.results.size(); ++r) {
        // ReadExpr found a result of this name but could not yet tell how it is filled. One filled
        // by the return value or by a scalar pointer has no buffer whose size could be passed.
        if (p.value.UsesBuffer(r) && BufferOf(m, r) == nullptr) {
          Fail(p.line, "C parameter " + std::to_string(k + 1) + ": len(" + m.results[r].name +
                           ") and capacity: " + m.results[r].name + " need " + m.results[r].name +
                           " filled through a buffer (char* with a length, or an array result)");
        }
      }
      int64_t size = 0;
      if (!IsBuffer(p.role) || !ConstantValue(p.length, &size)) continue;
      // Only the parameters directly before and after the buffer are compared, as C functions
      // commonly take a buffer and its size side by side. A constant further away may mean
      // something else and is left alone.
      for (size_t j : {k - 1, k + 1}) {
        if (j >= m.params.size()) continue;  // k - 1 wraps for k == 0
        const Param& q = m.params[j];
        int64_t told = 0;
        if (q.role != ParamRole::kComputed || q.floating || !ConstantValue(q.value, &told)) {
          continue;
        }
        // Equal or smaller is accepted: 256 beside a 256-byte buffer passes, 512 does not.
        if (told <= size) continue;
        const std::string& name = m.results[static_cast<size_t>(p.result)].name;
        Fail(q.line, "C parameter " + std::to_string(j + 1) + ": the constant " +
                         std::to_string(told) + " beside the " + std::to_string(size) +
                         (p.role == ParamRole::kTextOut ? "-byte" : "-element") + " buffer of " +
                         name +
                         " is larger than that buffer, so a function that takes it as the "
                         "buffer's size may write past its end. Write capacity: " +
                         name + " (or value: len(" + name +
                         ")) to pass the buffer's own size, or make the buffer's length at least " +
                         std::to_string(told));
      }
    }
  }

  // Every result filled exactly once, every argument used, every array's
  // length known to the function.
  void CheckCoverage(const Method& m) const {
    std::vector<int> filled(m.results.size(), 0);
    std::vector<bool> used(m.arguments.size(), false);
    for (const Param& p : m.params) {
      if (p.result >= 0) {
        // The count is raised after the comparison, so the first parameter to fill a result sees 0
        // and passes, and the second sees 1 and is refused at its own line.
        if (filled[static_cast<size_t>(p.result)]++ > 0) {
          Fail(p.line,
               "result " + m.results[static_cast<size_t>(p.result)].name + " is filled twice");
        }
      }
      if (p.argument >= 0) used[static_cast<size_t>(p.argument)] = true;
      for (size_t a = 0; a < used.size(); ++a) {
        // An argument need not be passed itself: an n that appears only in "length: n" or "value:
        // n" counts as used.
        if (p.value.Uses(a) || p.length.Uses(a)) used[a] = true;
      }
    }
    // The return value is counted along with the parameters, so a result cannot be filled by both.
    if (m.ret.result >= 0 && filled[static_cast<size_t>(m.ret.result)]++ > 0) {
      Fail(m.ret.line,
           "result " + m.results[static_cast<size_t>(m.ret.result)].name + " is filled twice");
    }
    for (size_t k = 0; k < m.results.size(); ++k) {
      if (filled[k] == 0)
        Fail(m.results[k].line, "result " + m.results[k].name + " is filled by nothing");
    }
    for (size_t a = 0; a < m.arguments.size(); ++a) {
      if (!used[a]) Fail(m.arguments[a].line, "argument " + m.arguments[a].name + " feeds nothing");
    }
    for (const Param& p : m.params) {
      if (p.role != ParamRole::kArrayIn && p.role != ParamRole::kArrayInOut) continue;
      if (p.has_length) continue;
      const size_t a = static_cast<size_t>(p.argument);
      // Only value expressions tell the function something; this array's length used as another
      // parameter's length: sizes or checks that one and is not passed on, so it does not count.
      // UsesLength asks for len(NAME) of this very argument.
      const bool told = std::any_of(m.params.begin(), m.params.end(),
                                    [&](const Param& q) { return q.value.UsesLength(a); });
      if (!told) {
        Fail(p.line, "array argument " + m.arguments[a].name +
                         " reaches the function without its length (pass len(" +
                         m.arguments[a].name +
                         ") in another parameter, or give this one a length)");
      }
    }
  }

  // The problems noted so far, one per line joined with "****" (each is one
  // line of its own: Fail quotes the file's text so that it holds no "****").
  std::string Joined() const {
    std::string all;
    for (const std::string& p : problems_) halvo::wire::AppendDetail(all, p);
    if (problems_.size() >= kMaxProblems) {
      all = halvo::wire::JoinDetail(all, file_ + ":0: more problems follow; mend these first");
    }
    return all;
  }

  // References, not copies: the path and the settings passed to the constructor must outlive the
  // Reader.
  const std::string& file_;
  const XolSettings& settings_;
  size_t method_count_ = 0;
  std::vector<std::string> problems_;  // of methods, each "file:line: reason"
};

std::string ReadBounded(const std::string& path, uint64_t max_bytes) {
  yamlfile::FileText file = yamlfile::ReadFileText(path, max_bytes);
  if (!file.opened) throw path + ":0: cannot be read";
  if (file.too_large) {
    throw path + ":0: the file is larger than " + std::to_string(max_bytes) + " bytes";
  }
  // The move is written out because a member of a local variable is not moved by a plain return;
  // without it the whole text would be copied.
  return std::move(file.text);
}

}  // namespace

// Answers either a soname exactly as written, with *system set, or the resolved path of a regular
// file inside one of the roots. It throws a reason without file or line, which the Reader adds.
std::string ResolveXolLibrary(const std::string& named, const std::string& xol_file,
                              const XolSettings& settings, bool* system) {
  if (named.find('\0') != std::string::npos)
    throw std::string("the library name contains a zero byte");
  *system = false;
  // The list is consulted first, so an allowed soname means the system's library even if a file of
  // that name lies beside the ".xol" file. The comparison is exact: with "libm.so.6" allowed,
  // "libm.so" is not.
  if (!HasSeparator(named) &&
      std::find(settings.allowed_sonames.begin(), settings.allowed_sonames.end(), named) !=
          settings.allowed_sonames.end()) {
    *system = true;
    return named;
  }
  std::string normal = named;
  std::replace(normal.begin(), normal.end(), '\\', '/');
  fs::path path(normal);
  // Relative names start from the folder of the ".xol" file, not from the process's working
  // directory, so a binding and its library can be moved together.
  if (path.is_relative()) path = fs::path(xol_file).parent_path() / path;
  std::error_code ec;
  // Links and ".." are resolved before the comparison with the roots. Compared as written, a path
  // could begin with a root's name and still lead elsewhere.
  const fs::path real = RealPath(path, ec);
  if (ec) {
    throw "library " + named + " is neither a file beside this one nor on the server's list " +
        "of allowed system libraries";
  }
  bool inside = false;
  for (const fs::path& root : settings.roots) {
    std::error_code rec;
    const fs::path r = RealPath(root, rec);
    // Roots are resolved in the same way, or a root reached through a link would not match the
    // real path of a file in it. A root that cannot be resolved is passed over; if none is left,
    // every file is refused.
    if (!rec && PathWithin(real, r)) inside = true;
  }
  if (!inside) throw "library " + named + " resolves outside the library roots";
  if (!fs::is_regular_file(real, ec)) throw "library " + named + " is not a file";
  // The resolved path is answered rather than the name given, so that later steps use the path
  // that was compared with the roots.
  return real.string();
}

Binding ReadXolFile(const std::string& path, const XolSettings& settings) {
  return ReadXolText(path, ReadBounded(path, settings.max_file_bytes), settings);
}

// Needs no file at `path`: the path is used for messages and as the starting point for a relative
// library name, so text from elsewhere can be checked as if it were stored there.
Binding ReadXolText(const std::string& path, const std::string& text, const XolSettings& settings) {
  return Reader(path, settings).Read(text);
}

}  // namespace xol
}  // namespace halvod
