/*
 * Reads the words after the program name in one pass and builds a CommandLine, throwing a
 * std::string reason at the first word that does not fit. The first plain word picks the command.
 * Words with a dash are offered to the global options first and then to the options of the command
 * picked so far, so a command's own options have to follow its name. Other plain words pile up as
 * operands and are sorted into path, type or hosts after the loop. A call is filled in inside the
 * loop instead, because from its third operand on every word is an argument text or --then.
 */
#include "tools/halvoctl/command_line.h"

#include <cerrno>
#include <cstdlib>
#include <map>

namespace halvoctl {

namespace {

// One table serves both directions: the parser looks up a word, CommandName searches for the
// value. kNone has no entry, which is why its name comes out empty.
const std::map<std::string, Command>& CommandWords() {
  static const std::map<std::string, Command> words = {
      {"ping", Command::kPing},   {"import", Command::kImport},
      {"types", Command::kTypes}, {"methods", Command::kMethods},
      {"call", Command::kCall},   {"check", Command::kCheck},
      {"roots", Command::kRoots}, {"resources", Command::kResources},
  };
  return words;
}

long ReadWhole(const std::string& option, const std::string& text, long lo, long hi) {
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  // The empty text needs its own test: strtol answers 0 for it with end on the terminator, so an
  // empty --occurrence would pass as 0. The test on *end refuses trailing characters, as in "12x".
  if (text.empty() || *end != '\0' || errno != 0 || n < lo || n > hi) {
    throw option + " wants a whole number from " + std::to_string(lo) + " to " +
        std::to_string(hi) + ", not \"" + text + "\"";
  }
  return n;
}

// Walks the words; options take their value from the next word.
class Reader {
 public:
  // Keeps a reference, so the vector must outlive the Reader. The words handed out are references
  // into it too, and stay valid while later words are taken.
  explicit Reader(const std::vector<std::string>& args) : args_(args) {}
  bool done() const { return next_ >= args_.size(); }
  // Neither peek nor take checks the bounds; callers ask done() first.
  const std::string& peek() const { return args_[next_]; }
  const std::string& take() { return args_[next_++]; }
  // Takes the next word whatever it looks like: in "--occurrence -1" the "-1" is the value, and
  // the range check then refuses it.
  const std::string& value_of(const std::string& option) {
    if (done()) throw option + " wants a value";
    return take();
  }

 private:
  const std::vector<std::string>& args_;
  size_t next_ = 0;
};

// A lone "-" is an operand, while "-5" counts as an option unless it comes after "--" or among the
// argument texts of a call.
bool IsOption(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

// Options every command takes; answers false for anything else.
bool TakeGlobalOption(Reader& in, const std::string& word, CommandLine& cl) {
  if (word == "--help" || word == "-h") {
    cl.help = true;
  } else if (word == "--version") {
    cl.version = true;
  } else if (word == "--json") {
    cl.json = true;
  } else if (word == "--host") {
    cl.host = in.value_of(word);
    if (cl.host.empty()) throw std::string("--host wants a host name or address");
  } else if (word == "--port") {
    // The range given to ReadWhole is what keeps the narrowing to 16 bits lossless.
    cl.port = static_cast<uint16_t>(ReadWhole(word, in.value_of(word), 1, 65535));
  } else {
    return false;
  }
  return true;
}

// The options of `command` that come before its operands.
bool TakeCommandOption(Reader& in, const std::string& word, CommandLine& cl) {
  // Before a command is picked this falls to the default, so "--count 5 ping" is refused although
  // "ping --count 5" is accepted.
  switch (cl.command) {
    case Command::kPing:
      if (word == "--count") {
        cl.count = static_cast<int>(ReadWhole(word, in.value_of(word), 1, 1000));
        return true;
      }
      break;
    case Command::kCall:
      if (word == "--construct") {
        cl.construct = true;
        return true;
      }
      if (word == "--occurrence") {
        cl.occurrence = static_cast<int>(ReadWhole(word, in.value_of(word), 0, 1000000));
        return true;
      }
      break;
    case Command::kCheck:
      if (word == "--allow-system-library") {
        // Repeats add up here, whereas a repeated --host or --port keeps the last value.
        cl.sonames.push_back(in.value_of(word));
        if (cl.sonames.back().empty()) throw word + " wants a library name";
        return true;
      }
      break;
    default:
      break;
  }
  return false;
}

// How many operands each command takes before any argument texts.
size_t OperandCount(Command c) {
  switch (c) {
    case Command::kImport:
    case Command::kMethods:
    case Command::kCheck:
      return 1;
    case Command::kCall:
      return 3;  // PATH TYPE METHOD, then argument texts
    default:
      return 0;
  }
}

// True for an operand that names a library file rather than a type: what
// KsInstClient's suffix rule or a driver file's name makes a file.
bool NamesFile(const std::string& operand) {
  // The name must be longer than the suffix, so ".dll" alone is not a file, and case matters. A
  // dot by itself proves nothing, since LIBRARY.TYPE has one too.
  auto ends = [&](const char* suffix) {
    const std::string t = suffix;
    return operand.size() > t.size() &&
           operand.compare(operand.size() - t.size(), t.size(), t) == 0;
  };
  return ends(".dll") || ends(".xol") || ends(".drv") || operand.find('/') != std::string::npos;
}

}  // namespace

std::string CommandName(Command c) {
  for (const auto& w : CommandWords()) {
    if (w.second == c) return w.first;
  }
  return "";
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  Reader in(args);
  std::vector<std::string> operands;
  while (!in.done()) {
    const std::string& word = in.take();
    // Options are no longer recognised from here on: "call P T M --json" passes "--json" to M. The
    // block at the end of the loop has already run for the third operand, so calls is not empty
    // and back() is valid.
    if (cl.command == Command::kCall && operands.size() >= 3) {
      // Argument texts are taken as they are ("-1.5" is a value), apart from
      // --then, which starts the next method.
      if (word == "--then") {
        if (in.done() || in.peek() == "--then") throw std::string("--then wants a method name");
        cl.calls.push_back(MethodCall{in.take(), {}});
      } else {
        cl.calls.back().args.push_back(word);
      }
      continue;
    }
    if (word == "--") {
      // Everything after it is an operand.
      while (!in.done()) operands.push_back(in.take());
    } else if (IsOption(word)) {
      // Each of the two consumes the option's value itself, and the second is tried only if the
      // first declines the word.
      if (TakeGlobalOption(in, word, cl) || TakeCommandOption(in, word, cl)) continue;
      if (cl.command == Command::kNone) throw "unknown option " + word;
      throw "unknown option " + word + " for " + CommandName(cl.command);
    } else if (cl.command == Command::kNone) {
      auto found = CommandWords().find(word);
      if (found == CommandWords().end()) throw "unknown command \"" + word + "\"";
      cl.command = found->second;
      continue;
    } else {
      operands.push_back(word);
    }
    // Has to run in the same pass that brings the third operand, before another word is read.
    // After "--" there may already be more than three, and the surplus becomes arguments of the
    // first method.
    if (cl.command == Command::kCall && operands.size() >= 3 && cl.calls.empty()) {
      cl.path = operands[0];
      cl.type = operands[1];
      cl.calls.push_back(MethodCall{operands[2], {}});
      for (size_t k = 3; k < operands.size(); ++k) cl.calls.back().args.push_back(operands[k]);
    }
  }
  // Comes before the operand checks so that "--help" alone is enough. A word refused in the loop
  // still throws, as in "--help frob".
  if (cl.help || cl.version) return cl;
  if (cl.command == Command::kNone) throw std::string("no command given");

  const std::string name = CommandName(cl.command);
  const size_t want = OperandCount(cl.command);
  if (cl.command == Command::kCall) {
    if (cl.calls.empty()) throw std::string("call wants PATH TYPE METHOD [ARG...]");
    return cl;
  }
  if (cl.command == Command::kMethods) {
    // methods TYPE | methods PATH [TYPE]: a PATH is imported first.
    if (operands.empty()) throw std::string("methods wants a type name, or a file path and a type");
    // With two operands the first must be a file: "methods Gain Extra" is refused and the message
    // names "Extra".
    if (operands.size() > 2 || (operands.size() == 2 && !NamesFile(operands[0]))) {
      throw "unexpected operand \"" + operands.back() + "\" for methods (methods TYPE, or " +
          "methods PATH [TYPE] with PATH ending in .dll, .xol or .drv)";
    }
    // "methods a.dll" sets only path and leaves type empty, meaning every type; "methods a.dll
    // Fir" sets both; "methods Fir" sets only type.
    if (operands.size() == 2 || NamesFile(operands[0])) {
      cl.path = operands[0];
      if (operands.size() == 2) cl.type = operands[1];
    } else {
      cl.type = operands[0];
    }
    return cl;
  }
  if (cl.command == Command::kResources) {
    cl.hosts = operands;  // any number of VXI-11 hosts
    return cl;
  }
  // Of the commands that get this far only import and check want an operand, so the message can
  // speak of a file path.
  if (operands.size() < want) throw name + " wants a file path";
  // Index want is the first surplus word: "import a.dll b.dll" names "b.dll", and "ping x" names
  // "x".
  if (operands.size() > want) throw "unexpected operand \"" + operands[want] + "\" for " + name;
  switch (cl.command) {
    case Command::kImport:
    case Command::kCheck:
      cl.path = operands[0];
      break;
    default:
      break;
  }
  return cl;
}

std::string UsageText() {
  // The raw string needs its own delimiter because the text contains a parenthesis followed by a
  // quote, in the Complex example, which would end a plain one. The defaults quoted here repeat
  // the initialisers of CommandLine and have to change with them.
  return R"usage(usage: halvoctl [--host H] [--port P] [--json] COMMAND ...

The command-line client of halvod, the method server.

commands:
  ping [--count N]        connect, greet and read the catalog N times (default 3);
                          prints each round trip's time
  import PATH             has the server import a library: PATH ending in ".dll" is a
                          native library, ".xol" a binding of a C library, anything
                          else an instrument driver; prints the library's name
  roots                   the files under the server's library roots that an import
                          takes, with their kind (native, xol, driver)
  resources [HOST[:PORT]...]
                          the instrument resources the server reaches: its aliases,
                          the serial ports present on its machine, and each HOST
                          whose portmapper (port 111, or PORT) names a VXI-11
                          instrument, or why it did not
  types                   every imported library and its types
  methods TYPE | methods PATH [TYPE]
                          the methods of TYPE (or LIBRARY.TYPE), or of every type of
                          the library at PATH, which is imported first: each
                          argument's and result's name, type name, unit, whether it
                          is an array, whether it travels as native buffers, and
                          which results are input-only
  call [--construct] [--occurrence K] PATH TYPE METHOD [ARG...] [--then METHOD [ARG...]]...
                          imports PATH, runs METHOD of TYPE with the ARGs and prints
                          its results by name. Each ARG is read as its argument's type:
                          Double, Int32, Byte, Bool (true/false/1/0), Complex ("1+2i",
                          "(1, 2)"), anything else as text; an array as a comma list
                          ("1,2,3"; "" is empty). The method is the one with that name
                          and as many arguments as ARGs given (K-th such, from 0).
                          --construct makes an instance first and releases it at the
                          end; --then runs further methods on the same instance, in
                          order (a driver's Open, then a query).
  check [--allow-system-library SONAME]... FILE
                          loads a native library, ".xol" file or driver file here,
                          offline, with the server's own loaders, and lists every
                          problem found. A ".xol" file may name C libraries beside it,
                          or a system library allowed by SONAME.

options:
  --host H                the server's host (default localhost)
  --port P                the server's port (default 4790)
  --json                  print one JSON object on stdout instead of text
  --version               print the release and stop
  -h, --help              this text

exit status:
  0  done
  1  the server or the library refused; its error text is printed
  2  bad command line, or an ARG that does not read as its argument's type
  3  no method server answers at the host and port
  4  check: the file has problems
)usage";
}

}  // namespace halvoctl
