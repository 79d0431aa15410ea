/*
 * Turns the command line, and the configuration file it may name, into one Options value, or
 * throws a std::string naming the option at fault. A single table drives it: each row holds an
 * option's bounds, help, time of effect and a function that checks and stores a value; the parser
 * and the usage text both walk it. ParseOptions splits the arguments first, applies the file's
 * settings that the command line does not give, then the command line, and last checks the rules
 * that span several options. OptionGiven carries each value with its source for the messages.
 */
#include "server/options.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "asio.hpp"
#if defined(HALVOD_WITH_CONFIG_FILE)
#include "server/config_file.h"
#include "server/idle_cores.h"
#endif
#include "server/tls_context.h"

namespace halvod {

namespace {

namespace fs = std::filesystem;

// Answers a number from min to max, or throws a message with the option and its range, such as
// "--port 70000: expected a number from 0 to 65535". ParseSize does the range check with and
// without suffixes.
uint64_t Number(const std::string& option, const std::string& text, uint64_t min, uint64_t max,
                bool suffixes) {
  uint64_t value = 0;
  // ParseSize also reads suffixes, so a plain number has to be all digits before it gets there:
  // "64K" is fine for --max-frame but not for --port, and a sign or a space is refused as well.
  bool plain = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if ((suffixes || plain) && halvo::wire::ParseSize(text, min, max, &value)) return value;
  throw option + " " + text + ": expected " + (suffixes ? "a size" : "a number") + " from " +
      std::to_string(min) + " to " + std::to_string(max);
}

}  // namespace

// One option as it was given: on the command line ("--port") or in the file
// ("halvod.yaml:3: port").
struct OptionGiven {
  std::string shown;  // how messages name it
  std::string value;
  bool flag = false;  // a command-line flag without a value
  // Empty for the command line, where a relative path stays relative to the working directory.
  std::string base;   // folder that a relative path in the value is relative to
};

namespace {

using Given = OptionGiven;

// `what` completes the message, as in "--library-root x: not a directory". The path is not made
// absolute here, so one given relative on the command line is stored relative.
std::string Directory(const Given& g, const char* what) {
  fs::path dir(g.value);
  // "libs" in a file under /etc/halvod becomes /etc/halvod/libs wherever the server is started; an
  // absolute path is left alone.
  if (!g.base.empty() && dir.is_relative()) dir = fs::path(g.base) / dir;
  std::error_code ec;
  // The empty value needs its own test: joined to a base it would name the base folder, which
  // exists. The error_code form answers false where the other would throw a filesystem exception,
  // and callers expect a string.
  if (g.value.empty() || !fs::is_directory(dir, ec)) {
    throw g.shown + " " + g.value + ": not " + what;
  }
  return dir.string();
}

// A certificate or key file (relative to the configuration file's folder
// when it comes from there).
std::string TlsFile(const Given& g) {
  // Tested before the path, so that a build without TLS says so and does not complain about a
  // missing file.
  if (!TlsBuiltIn()) throw g.shown + ": TLS is not available in this build of halvod";
  fs::path file(g.value);
  if (!g.base.empty() && file.is_relative()) file = fs::path(g.base) / file;
  std::error_code ec;
  // A folder is refused too. Only the kind of the file is checked here, not whether it holds a
  // certificate or key.
  if (g.value.empty() || !fs::is_regular_file(file, ec))
    throw g.shown + " " + g.value + ": no such file";
  return file.string();
}

bool Truth(const Given& g) {
  if (g.flag) return true;
  if (g.value == "true" || g.value == "yes" || g.value == "on") return true;
  // The words must match exactly, in lower case: "False" or "0" goes on to the error below.
  if (g.value == "false" || g.value == "no" || g.value == "off") return false;
  throw g.shown + " " + g.value + ": expected true or false";
}

// A number within the row's bounds (a size, with suffixes, where the row says so).
uint64_t Number(const Given& g, const OptionRow& row) {
  return Number(g.shown, g.value, row.min, row.max, row.value_kind == ValueKind::kSize);
}

// The row's bounds are in seconds and checked before the conversion. The largest in the table,
// 86400 for idle-timeout, becomes 86400000 ms.
std::chrono::milliseconds Seconds(const Given& g, const OptionRow& row) {
  return std::chrono::seconds(Number(g, row));
}

#if defined(_WIN32)
// Throws for isolation settings on Windows, so that one that cannot be honoured stops the start
// and is not silently dropped.
[[noreturn]] void NoIsolation(const Given& g) {
  throw g.shown + ": library isolation is not available on Windows";
}
#endif

// Fills the bounds of text and flag rows, whose apply functions do not look at them.
constexpr uint64_t kNoBound = 0;

// Every option, in the order --help lists them.
const OptionRow kOptions[] = {
    {"listen", ValueKind::kText, "ADDR", false, true, kNoBound, kNoBound, "127.0.0.1",
     Applies::kRestart,
     "IP address to listen on; any address but loopback requires --token-env, and TLS unless "
     "--allow-plaintext",
     [](Options& o, const Given& g, const OptionRow&) { o.server.listen = g.value; }},
    {"port", ValueKind::kNumber, "N", false, true, 0, 65535, "4790", Applies::kRestart,
     "TCP port (0 picks a free one); the bound address is printed on stdout once listening",
     [](Options& o, const Given& g, const OptionRow& r) {
       // The cast loses nothing, since the row's maximum of 65535 is also the largest uint16_t.
       o.server.port = static_cast<uint16_t>(Number(g, r));
     }},
    {"library-root", ValueKind::kText, "DIR", true, true, kNoBound, kNoBound, "", Applies::kAtOnce,
     "folder that libraries may be imported from (repeatable; nothing outside the roots is "
     "opened)",
     [](Options& o, const Given& g, const OptionRow&) {
       // A repeatable option appends, so its row is applied once for each value, in the order
       // given.
       o.library_roots.push_back(Directory(g, "a directory"));
     }},
    {"token-env", ValueKind::kText, "NAME", false, true, kNoBound, kNoBound, "", Applies::kRestart,
     "environment variable holding the shared token that every client must send (clients: "
     "HALVO_TOKEN)",
     [](Options& o, const Given& g, const OptionRow&) {
       // Only the name is kept here. ParseOptions looks the variable up once all options are
       // applied, and reports there when it is not set.
       if (g.value.empty()) throw g.shown + " needs the name of an environment variable";
       o.token_setting = g.value;
     }},
    {"threads", ValueKind::kNumber, "N", false, true, 1, 256, "one per core", Applies::kRestart,
     "event loops that read, write and greet",
     [](Options& o, const Given& g, const OptionRow& r) {
       // Replaces the per-core number that ParseOptions puts in before it applies any option.
       o.server.threads = static_cast<unsigned>(Number(g, r));
     }},
    {"max-connections", ValueKind::kNumber, "N", false, true, 1, 65536, "256",
     Applies::kNewConnections, "open connections at once",
     [](Options& o, const Given& g, const OptionRow& r) {
       o.server.max_connections = static_cast<unsigned>(Number(g, r));
     }},
    {"max-frame", ValueKind::kSize, "SIZE", false, true, 1024, halvo::wire::kFrameCeiling, "64M",
     Applies::kRestart, "largest frame accepted, bytes",
     [](Options& o, const Given& g, const OptionRow& r) {
       // Read as a size, so suffixes work: the default 64M is 64 * 1024 * 1024 = 67108864 bytes.
       o.limits.max_frame_bytes = Number(g, r);
     }},
    {"max-array", ValueKind::kSize, "N", false, true, 1, halvo::wire::kFrameCeiling, "16M",
     Applies::kRestart, "most elements in one array",
     [](Options& o, const Given& g, const OptionRow& r) {
       // Counts elements and not bytes, but is read as a size so that suffixes work: 16M is
       // 16777216 elements.
       o.limits.max_array_length = Number(g, r);
     }},
    {"max-name", ValueKind::kSize, "SIZE", false, true, 64, uint64_t{1} << 20, "4096",
     Applies::kRestart, "longest name or path, bytes",
     [](Options& o, const Given& g, const OptionRow& r) {
       // Bounds the shared token as well: ParseOptions refuses one longer than this.
       o.limits.max_name_length = Number(g, r);
     }},
    {"frame-timeout", ValueKind::kNumber, "SECS", false, true, 1, 3600, "30",
     Applies::kNewConnections, "time a started frame may take to arrive",
     [](Options& o, const Given& g, const OptionRow& r) {
       o.server.frame_timeout = Seconds(g, r);
     }},
    {"alias", ValueKind::kText, "RES=HOST:PORT", true, true, kNoBound, kNoBound, "",
     Applies::kAtOnce,
     "where an instrument resource such as GPIB0::20::INSTR leads: a raw SCPI socket, "
     "\"RES=gateway:HOST:PORT\" for a GPIB-to-LAN gateway addressed with \"++addr N\", "
     "\"RES=vxi11:HOST[:PORT][/DEVICE]\" for VXI-11 (device default inst0; gpib0,20 behind a "
     "gateway), \"RES=serial:PATH[,baud=N,parity=even,...]\" for a serial port (repeatable; "
     "\"GPIB0=...\" covers a board)",
     [](Options& o, const Given& g, const OptionRow&) { o.instrument_aliases.push_back(g.value); }},
    {"instrument-timeout", ValueKind::kNumber, "MS", false, true, 1, 3600000, "2000",
     Applies::kAtOnce,
     "an instrument session's timeout unless its driver or its open call sets one",
     [](Options& o, const Given& g, const OptionRow& r) {
       // In milliseconds, unlike the other timeouts in the table, which go through Seconds; the
       // upper bound is one hour.
       o.instrument_timeout = std::chrono::milliseconds(Number(g, r));
     }},
    {"allow-system-library", ValueKind::kText, "SONAME", true, true, kNoBound, kNoBound, "",
     Applies::kAtOnce,
     "a system library that \".xol\" files may name by soname alone, e.g. libm.so.6 (repeatable)",
     [](Options& o, const Given& g, const OptionRow&) {
       // With a slash the loader would take the name as a path and not search the system folders
       // for it, so only a bare soname is accepted.
       if (g.value.empty() || g.value.find('/') != std::string::npos) {
         throw g.shown + " " + g.value + ": expected a soname without a folder";
       }
       o.system_libraries.push_back(g.value);
     }},
    {"isolate", ValueKind::kFlag, "", false, true, kNoBound, kNoBound, "false", Applies::kAtOnce,
     "run every library in a host process of its own, so that a crash or a hang in it fails only "
     "its own calls",
     [](Options& o, const Given& g, const OptionRow&) {
#if defined(_WIN32)
       (void)o;
       // "isolate: false" in a file passes, so such a file can be read on Windows too; only asking
       // for isolation is refused.
       if (Truth(g)) NoIsolation(g);
#else
       o.isolate_all = Truth(g);
#endif
     }},
    {"isolate-root", ValueKind::kText, "DIR", true, true, kNoBound, kNoBound, "", Applies::kAtOnce,
     "a library root whose libraries run isolated (repeatable; also a --library-root)",
     [](Options& o, const Given& g, const OptionRow&) {
#if defined(_WIN32)
       (void)o;
       NoIsolation(g);
#else
       // The checked folder goes into both lists as the same string: libraries can be imported
       // from it, and they run isolated. A separate --library-root for it is not needed.
       const std::string dir = Directory(g, "a directory");
       o.isolated_roots.push_back(dir);
       o.library_roots.push_back(dir);
#endif
     }},
    {"isolate-timeout", ValueKind::kNumber, "SECS", false, true, 1, 3600, "30", Applies::kAtOnce,
     "longest an isolated library may take to load or to answer one call before its host is "
     "stopped",
     [](Options& o, const Given& g, const OptionRow& r) {
#if defined(_WIN32)
       (void)o;
       (void)r;
       NoIsolation(g);
#else
       o.isolate_timeout = Seconds(g, r);
#endif
     }},
    {"isolate-memory", ValueKind::kSize, "SIZE", false, true, 0, uint64_t{1} << 40, "4G",
     Applies::kAtOnce,
     "memory an isolated library may allocate in its host, enforced by the kernel (0: no bound; "
     "otherwise at least 16M)",
     [](Options& o, const Given& g, const OptionRow& r) {
#if defined(_WIN32)
       (void)o;
       (void)r;
       NoIsolation(g);
#else
       const uint64_t bytes = Number(g, r);
       // The row's bounds cannot express this gap: they let through everything from 0 to 1T, so 1
       // byte up to just under 16M (16777216) is refused here.
       if (bytes != 0 && bytes < (uint64_t{16} << 20)) {
         throw g.shown + " " + g.value + ": expected 0 (no bound) or a size of at least 16M";
       }
       o.isolate_memory = bytes;
#endif
     }},
    {"host-child", ValueKind::kNumber, "FD", false, false, 3, 1024, "", Applies::kRestart, nullptr,
     [](Options& o, const Given& g, const OptionRow& r) {
#if defined(_WIN32)
       (void)o;
       (void)r;
       NoIsolation(g);
#else
       // The row has no help, which keeps it out of --help, and in_file is false, so a file cannot
       // set it. Its minimum of 3 leaves out standard input, output and error, descriptors 0 to 2.
       o.host_child_fd = static_cast<int>(Number(g, r));
#endif
     }},
    {"call-threads", ValueKind::kNumber, "N", false, true, 1, 1024, "four per core, at least 16",
     Applies::kRestart,
     "threads that run library calls; the event loops only read, write and greet",
     [](Options& o, const Given& g, const OptionRow& r) {
       o.server.call_threads = static_cast<unsigned>(Number(g, r));
     }},
    {"greeting-failures", ValueKind::kNumber, "N", false, true, 0, 1000000, "10", Applies::kAtOnce,
     "wrong tokens one address may offer in a minute; the fourth and later ones also wait 1 s, "
     "doubling up to 30 s, before they are checked (0: no limit, the waits stay)",
     [](Options& o, const Given& g, const OptionRow& r) {
       o.greeting_failures = static_cast<unsigned>(Number(g, r));
     }},
    {"max-ungreeted", ValueKind::kNumber, "N", false, true, 0, 65536, "128",
     Applies::kNewConnections,
     "connections that have not greeted yet; past it the oldest of them is closed (0: no bound)",
     [](Options& o, const Given& g, const OptionRow& r) {
       o.server.max_ungreeted = static_cast<unsigned>(Number(g, r));
     }},
    {"max-ungreeted-per-address", ValueKind::kNumber, "N", false, true, 0, 65536, "64",
     Applies::kNewConnections,
     "the same from one address: past it the oldest of that address is closed once it has "
     "waited 200 ms, and until then a new one is refused (0: no bound)",
     [](Options& o, const Given& g, const OptionRow& r) {
       o.server.max_ungreeted_per_address = static_cast<unsigned>(Number(g, r));
     }},
    {"greeting-timeout", ValueKind::kNumber, "SECS", false, true, 1, 3600, "10",
     Applies::kNewConnections, "time a new connection has to greet",
     [](Options& o, const Given& g, const OptionRow& r) {
       o.server.greeting_timeout = Seconds(g, r);
     }},
    {"idle-timeout", ValueKind::kNumber, "SECS", false, true, 0, 86400, "0: never",
     Applies::kNewConnections, "closes a connection idle this long",
     [](Options& o, const Given& g, const OptionRow& r) { o.server.idle_timeout = Seconds(g, r); }},
    {"max-connections-per-address", ValueKind::kNumber, "N", false, true, 0, 65536,
     "0: only --max-connections applies", Applies::kNewConnections,
     "open connections from one address",
     [](Options& o, const Given& g, const OptionRow& r) {
       o.server.max_connections_per_address = static_cast<unsigned>(Number(g, r));
     }},
    {"max-instances", ValueKind::kNumber, "N", false, true, 0, 1u << 24, "1024; 0: no limit",
     Applies::kNewConnections, "instances one connection may hold",
     [](Options& o, const Given& g, const OptionRow& r) {
       o.server.max_instances = static_cast<unsigned>(Number(g, r));
     }},
    {"drain-timeout", ValueKind::kNumber, "SECS", false, true, 0, 3600, "5", Applies::kAtOnce,
     "on SIGINT/SIGTERM, time running calls get to finish",
     [](Options& o, const Given& g, const OptionRow& r) {
       o.server.drain_timeout = Seconds(g, r);
     }},
    {"log-level", ValueKind::kText, "LEVEL", false, true, kNoBound, kNoBound, "info",
     Applies::kAtOnce, "error, warning, info or debug",
     [](Options& o, const Given& g, const OptionRow&) {
       // ParseLogLevel stores the level itself and answers whether it knew the word.
       if (!ParseLogLevel(g.value, &o.log_level)) {
         throw g.shown + " " + g.value + ": expected error, warning, info or debug";
       }
     }},
    {"config", ValueKind::kText, "FILE", false, false, kNoBound, kNoBound, "", Applies::kRestart,
     "read options from a YAML file (keys: these options' names without the dashes); the command "
     "line wins",
     [](Options& o, const Given& g, const OptionRow&) { o.config_file = g.value; }},
    {"tls-cert", ValueKind::kText, "FILE", false, true, kNoBound, kNoBound, "",
     Applies::kNewConnections,
     "serve TLS only, with this certificate chain (PEM); needs --tls-key (clients: "
     "HALVO_TLS_CA=FILE); read again on SIGHUP, so a renewed certificate serves new connections",
     [](Options& o, const Given& g, const OptionRow&) { o.server.tls_cert = TlsFile(g); }},
    {"tls-key", ValueKind::kText, "FILE", false, true, kNoBound, kNoBound, "",
     Applies::kNewConnections, "the certificate's private key (PEM)",
     [](Options& o, const Given& g, const OptionRow&) { o.server.tls_key = TlsFile(g); }},
    {"allow-plaintext", ValueKind::kFlag, "", false, true, kNoBound, kNoBound, "false",
     Applies::kNewConnections,
     "listen beyond loopback without TLS: the token and every call then travel in the clear",
     [](Options& o, const Given& g, const OptionRow&) { o.allow_plaintext = Truth(g); }},
    {"help", ValueKind::kFlag, "", false, false, kNoBound, kNoBound, "", Applies::kRestart,
     "this text", [](Options& o, const Given&, const OptionRow&) { o.help = true; }},
};

// Takes the name without dashes and matches it whole; abbreviations are not found. The pointer
// goes into the static table, so ParseOptions can keep it in its list.
const OptionRow* FindOption(const std::string& name) {
  for (const OptionRow& d : kOptions) {
    if (name == d.name) return &d;
  }
  return nullptr;
}

// `text` wrapped to kUsageWidth columns, starting at `column`, with every
// line after the first indented to it.
constexpr size_t kUsageColumn = 25;
constexpr size_t kUsageWidth = 79;

// Expects `column` characters to stand on the first line already, since `at` starts there. Breaks
// come only at spaces, so a word too long for the width gets a line to itself and runs past it.
std::string Wrapped(const std::string& text, size_t column) {
  std::string out;
  size_t at = column;
  size_t k = 0;
  while (k < text.size()) {
    size_t end = text.find(' ', k);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(k, end - k);
    // The added 1 is the space before the word: with 70 columns used, a word of 8 fits (70 + 1 + 8
    // = 79) and one of 9 wraps. The first word of a line is exempt, or an overlong one would leave
    // an empty line above it.
    if (at != column && at + 1 + word.size() > kUsageWidth) {
      out += "\n" + std::string(column, ' ');
      at = column;
    } else if (at != column) {
      out += ' ';
      ++at;
    }
    out += word;
    at += word.size();
    // Steps over the space. After the last word this goes one past the end of the text, which ends
    // the loop.
    k = end + 1;
  }
  return out;
}

// Lists the options a file may set. The rows config, help and host-child are marked kRestart but
// left out, as in_file is false for them.
std::string Names(Applies applies) {
  std::string out;
  for (const OptionRow& r : kOptions) {
    if (r.in_file && r.applies == applies) out += std::string(out.empty() ? "" : ", ") + r.name;
  }
  return out;
}

}  // namespace

// kRestart leaves the switch for the last return, which also covers a value outside the enum.
// Having no default case lets a compiler warn when an enumerator is added and not handled.
const char* AppliesText(Applies applies) {
  switch (applies) {
    case Applies::kAtOnce:
      return "at once";
    case Applies::kNewConnections:
      return "for new connections";
    case Applies::kRestart:
      break;
  }
  return "at a restart";
}

// Copies the rows, so a caller can reorder or filter its list without touching the one the parser
// uses.
std::vector<OptionRow> OptionTable() {
  return std::vector<OptionRow>(std::begin(kOptions), std::end(kOptions));
}

// Rows appear in table order, so an option added to the table shows up here with no further edit.
std::string UsageText() {
  std::string out =
      "usage: halvod [options]\n"
      "Serves the methods of libraries found under the library roots to halvo clients.\n\n";
  for (const OptionRow& r : kOptions) {
    if (r.help == nullptr) continue;
    std::string left = std::string("  --") + r.name;
    if (r.value_kind != ValueKind::kFlag) left += std::string(" ") + r.value_name;
    std::string help = r.help;
    // A flag's default is not shown, nor is an empty default text, which would read "(default )".
    if (*r.default_text != '\0' && r.value_kind != ValueKind::kFlag) {
      help += std::string(" (default ") + r.default_text + ")";
    }
    // The help starts at column 25 with at least one space before it. "  --port N" has 10
    // characters and is padded; "  --max-ungreeted-per-address N" has 31, so its help starts on
    // the next line.
    if (left.size() + 1 > kUsageColumn) {
      out += left + "\n" + std::string(kUsageColumn, ' ') + Wrapped(help, kUsageColumn) + "\n";
    } else {
      left.resize(kUsageColumn, ' ');
      out += left + Wrapped(help, kUsageColumn) + "\n";
    }
  }
  out += "\nSIZE and N take K, M and G suffixes (powers of 1024) where they are sizes.\n";
  // This paragraph is not indented, hence column 0. Its three lists come from the rows, so they
  // follow when a row's `applies` changes.
  out += Wrapped(
             "Stops cleanly on SIGINT or SIGTERM; SIGHUP re-reads the command line and the "
             "configuration file. Take effect at once: " +
                 Names(Applies::kAtOnce) +
                 ". For connections accepted from then on: " + Names(Applies::kNewConnections) +
                 ". Only at a restart: " + Names(Applies::kRestart) + ". See docs/operators.md.",
             0) +
         "\n";
#if defined(_WIN32)
  out += R"(
This Windows build hosts native (".dll"), ".xol" and driver libraries and
reads --config (ASRL<n>::INSTR is the serial port COM<n>); the --isolate
options are not available, and neither is TLS. Ctrl+C or Ctrl+Break stops it.
)";
#endif
  return out;
}

namespace {

// Notes what `g` gave `row` in o.given (a repeatable option's values one a line).
void Record(Options& o, const OptionRow& row, const Given& g) {
  // The first value creates an empty entry. Two library roots a and b end up as "a\nb"; an option
  // that is not repeatable is overwritten, so the text matches the value that took effect.
  std::string& text = o.given[row.name];
  // A command-line flag carries no value text, so it is noted as "true"; a value from the file is
  // noted as it was written, "yes" for instance.
  const std::string value = g.flag ? "true" : g.value;
  text = row.repeatable && !text.empty() ? text + "\n" + value : value;
}

}  // namespace

// `args` must not hold the program's name: parsing starts at index 0 and a word without dashes is
// refused. Stops at the first problem with a std::string. The environment is read only through
// `getenv`, and only for the variable that token-env names.
Options ParseOptions(const std::vector<std::string>& args, const GetEnv& getenv) {
  // The command line first, as (option, value) pairs, so that the file can
  // be read before anything is applied and then be overridden.
  std::vector<std::pair<const OptionRow*, Given>> command_line;
  std::set<std::string> on_command_line;
  std::string config_file;
  for (size_t k = 0; k < args.size(); ++k) {
    std::string option = args[k];
    std::string value;
    bool has_value = false;
    if (option.rfind("--", 0) == 0) {
      // Splits at the first '=' only, so a value may hold more of them: "--alias=GPIB0=host:5025"
      // gives the value "GPIB0=host:5025".
      size_t eq = option.find('=');
      if (eq != std::string::npos) {
        value = option.substr(eq + 1);
        option = option.substr(0, eq);
        has_value = true;
      }
    }
    // Rewritten to the long form, so that the table needs no short names.
    if (option == "-h") option = "--help";
    // A word without dashes is not looked up, so a bare "port" is reported as an unexpected
    // argument.
    const OptionRow* def = option.rfind("--", 0) == 0 ? FindOption(option.substr(2)) : nullptr;
    if (def == nullptr) {
      if (option.rfind("-", 0) == 0) throw "unknown option: " + option;
      throw "unexpected argument: " + option;
    }
    Given g;
    g.shown = option;
    if (def->value_kind == ValueKind::kFlag) {
      g.flag = true;
    } else {
      // "--listen=" counts as given, with an empty value. Without '=' the next argument is taken
      // whatever it looks like, even with a leading dash, and ++k keeps the loop from reading it
      // again as an option.
      if (!has_value) {
        if (k + 1 >= args.size()) throw option + " needs a value";
        value = args[++k];
      }
      g.value = value;
    }
    // The file's name is needed before any row is applied, because the file's settings go in
    // first. When --config is given more than once, the last one is read.
    if (std::string(def->name) == "config") {
      if (g.value.empty()) throw std::string("--config needs a file");
      config_file = g.value;
    }
    // Makes the file's values for this option be skipped. That holds for repeatable ones too: one
    // --library-root on the command line replaces the file's whole list and does not add to it.
    on_command_line.insert(def->name);
    command_line.emplace_back(def, std::move(g));
  }

  Options o;
  // Event loops: one per core unless asked otherwise, so that many clients
  // are not held to a few reading threads.
  o.server.threads = std::max(1u, std::min(256u, idle_cores::UsableCores()));
  // Where listen and token-env came from, for the checks made at the end.
  std::map<std::string, std::string> shown{{"listen", "--listen"}, {"token-env", "--token-env"}};
  if (!config_file.empty()) {
#if !defined(HALVOD_WITH_CONFIG_FILE)
    throw std::string("--config: this build of halvod reads no configuration files");
#else
    const std::vector<ConfigSetting> settings = ReadConfigFile(config_file);
    // For a bare name such as "halvod.yaml" the folder is empty, and relative paths in the file
    // then stay relative to the working directory.
    const std::string base = fs::path(config_file).parent_path().string();
    std::set<std::string> seen;
    for (const ConfigSetting& s : settings) {
      const std::string at = config_file + ":" + std::to_string(s.line) + ": ";
      // Tested ahead of the lookup, so that a token in the file is answered with the way to supply
      // it and not just as an unknown key.
      if (s.key == "token") {
        throw at +
            "token: the token is never read from a file; name the environment variable "
            "that holds it with token-env";
      }
      const OptionRow* def = FindOption(s.key);
      // Options meant for the command line alone count as unknown here; "config" is one, so a file
      // cannot name another file.
      if (def == nullptr || !def->in_file) throw at + "unknown key \"" + s.key + "\"";
      if (s.from_list && !def->repeatable) throw at + s.key + ": takes one value, not a list";
      // The items of a list share one key and are exempt. A key written twice with single values
      // is refused even for a repeatable option, which has to be given as a list.
      if (!s.from_list && !seen.insert(s.key).second) throw at + s.key + ": given twice";
      if (on_command_line.count(def->name) != 0) continue;  // the command line wins
      Given g;
      g.shown = at + s.key;
      g.value = s.value;
      g.base = base;
      // Lets the checks at the end point at the file's line. A setting overridden by the command
      // line does not get here, so its dashed name stays.
      if (shown.count(s.key) != 0) shown[s.key] = g.shown;
      Record(o, *def, g);
      def->apply(o, g, *def);
    }
#endif
  }
  // Runs after the file and in the order given, so a later value of a single option replaces an
  // earlier one.
  for (const auto& [def, g] : command_line) {
    Record(o, *def, g);
    def->apply(o, g, *def);
  }
#if !defined(_WIN32)
  // A host process re-reads the whole command line (and so the file).
  if (o.isolate_all || !o.isolated_roots.empty() || o.host_child_fd >= 0) o.args = args;
#endif

  asio::error_code ec;
  // From here on rules across options are checked, which needs every option applied, in whatever
  // order they came. The address has to be numeric: a host name such as "localhost" is refused.
  asio::ip::address address = asio::ip::make_address(o.server.listen, ec);
  if (ec) throw shown["listen"] + " " + o.server.listen + ": not an IP address";
  if (!o.token_setting.empty()) {
    const char* token = getenv(o.token_setting.c_str());
    // An unset or empty variable is an error, since a mistyped name would otherwise start the
    // server with an empty token.
    if (token == nullptr || *token == '\0') {
      throw shown["token-env"] + " " + o.token_setting +
          ": the environment variable is not set or empty";
    }
    o.token = token;
    // The limit may itself come from --max-name, so it can only be compared after all options are
    // in.
    if (o.token.size() > o.limits.max_name_length) {
      throw shown["token-env"] + " " + o.token_setting +
          ": the token is longer than --max-name allows";
    }
  }
  // The address that stands for all interfaces is not loopback either, so it needs a token as
  // well.
  if (!address.is_loopback() && o.token.empty()) {
    throw shown["listen"] + " " + o.server.listen +
        ": not a loopback address, so a shared token is required (--token-env NAME)";
  }
  // True when exactly one of the two is set; the message names the one that was given. This holds
  // on loopback too.
  if (o.server.tls_cert.empty() != o.server.tls_key.empty()) {
    throw std::string(o.server.tls_cert.empty() ? "--tls-key" : "--tls-cert") +
        ": TLS needs both --tls-cert and --tls-key";
  }
  // The pair was checked above, so an empty certificate alone means that TLS is off.
  // --allow-plaintext lifts this rule only: a token of sufficient length is still required.
  if (!address.is_loopback() && o.server.tls_cert.empty() && !o.allow_plaintext) {
    throw "--listen " + o.server.listen +
        ": not a loopback address, so TLS is required (--tls-cert FILE --tls-key FILE), or " +
        "--allow-plaintext to send the token and every call in the clear";
  }
  // A short token is guessed in hours even at the rate greetings are slowed
  // to (greeting_guard.h); loopback is left to the machine's own users.
  if (!address.is_loopback() && o.token.size() < kMinTokenBytes) {
    throw shown["token-env"] + " " + o.token_setting + ": the token is " +
        std::to_string(o.token.size()) + " bytes; a server that listens beyond loopback needs " +
        "one of at least " + std::to_string(kMinTokenBytes) + " (e.g. 32 random characters)";
  }
  return o;
}

}  // namespace halvod
