#include "server/options.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "asio.hpp"
#if defined(HALVOD_WITH_CONFIG_FILE)
#include "server/config_file.h"
#endif
#include "server/tls_context.h"

namespace halvod {

namespace {

namespace fs = std::filesystem;

uint64_t Number(const std::string& option, const std::string& text, uint64_t min, uint64_t max,
                bool suffixes) {
  uint64_t value = 0;
  bool plain = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if ((suffixes || plain) && halvo::wire::ParseSize(text, min, max, &value)) return value;
  throw option + " " + text + ": expected " + (suffixes ? "a size" : "a number") + " from " +
      std::to_string(min) + " to " + std::to_string(max);
}

// One option as it was given: on the command line ("--port") or in the file
// ("halvod.yaml:3: port").
struct Given {
  std::string shown;  // how messages name it
  std::string value;
  bool flag = false;  // a command-line flag without a value
  std::string base;   // folder that a relative path in the value is relative to
};

using Apply = void (*)(Options& o, const Given& g);

enum class Kind { kValue, kFlag };

struct OptionDef {
  const char* name;  // without the dashes
  Kind kind;
  bool repeatable;
  bool in_file;  // also a key of the configuration file
  Apply apply;
};

std::string Directory(const Given& g, const char* what) {
  fs::path dir(g.value);
  if (!g.base.empty() && dir.is_relative()) dir = fs::path(g.base) / dir;
  std::error_code ec;
  if (g.value.empty() || !fs::is_directory(dir, ec)) {
    throw g.shown + " " + g.value + ": not " + what;
  }
  return dir.string();
}

// A certificate or key file (relative to the configuration file's folder
// when it comes from there).
std::string TlsFile(const Given& g) {
  if (!TlsBuiltIn()) throw g.shown + ": TLS is not available in this build of halvod";
  fs::path file(g.value);
  if (!g.base.empty() && file.is_relative()) file = fs::path(g.base) / file;
  std::error_code ec;
  if (g.value.empty() || !fs::is_regular_file(file, ec))
    throw g.shown + " " + g.value + ": no such file";
  return file.string();
}

bool Truth(const Given& g) {
  if (g.flag) return true;
  if (g.value == "true" || g.value == "yes" || g.value == "on") return true;
  if (g.value == "false" || g.value == "no" || g.value == "off") return false;
  throw g.shown + " " + g.value + ": expected true or false";
}

template <typename Duration>
Duration Seconds(const Given& g, uint64_t min, uint64_t max) {
  return std::chrono::seconds(Number(g.shown, g.value, min, max, false));
}

#if defined(_WIN32)
[[noreturn]] void NoIsolation(const Given& g) {
  throw g.shown + ": library isolation is not available on Windows";
}
#endif

const OptionDef kOptions[] = {
    {"listen", Kind::kValue, false, true,
     [](Options& o, const Given& g) { o.server.listen = g.value; }},
    {"port", Kind::kValue, false, true,
     [](Options& o, const Given& g) {
       o.server.port = static_cast<uint16_t>(Number(g.shown, g.value, 0, 65535, false));
     }},
    {"library-root", Kind::kValue, true, true,
     [](Options& o, const Given& g) { o.library_roots.push_back(Directory(g, "a directory")); }},
    {"token-env", Kind::kValue, false, true,
     [](Options& o, const Given& g) {
       if (g.value.empty()) throw g.shown + " needs the name of an environment variable";
       o.token_setting = g.value;
     }},
    {"threads", Kind::kValue, false, true,
     [](Options& o, const Given& g) {
       o.server.threads = static_cast<unsigned>(Number(g.shown, g.value, 1, 256, false));
     }},
    {"max-connections", Kind::kValue, false, true,
     [](Options& o, const Given& g) {
       o.server.max_connections = static_cast<unsigned>(Number(g.shown, g.value, 1, 65536, false));
     }},
    {"max-frame", Kind::kValue, false, true,
     [](Options& o, const Given& g) {
       o.limits.max_frame_bytes = Number(g.shown, g.value, 1024, halvo::wire::kFrameCeiling, true);
     }},
    {"max-array", Kind::kValue, false, true,
     [](Options& o, const Given& g) {
       o.limits.max_array_length = Number(g.shown, g.value, 1, halvo::wire::kFrameCeiling, true);
     }},
    {"max-name", Kind::kValue, false, true,
     [](Options& o, const Given& g) {
       o.limits.max_name_length = Number(g.shown, g.value, 64, uint64_t{1} << 20, true);
     }},
    {"frame-timeout", Kind::kValue, false, true,
     [](Options& o, const Given& g) {
       o.server.frame_timeout = Seconds<std::chrono::milliseconds>(g, 1, 3600);
     }},
    {"alias", Kind::kValue, true, true,
     [](Options& o, const Given& g) { o.instrument_aliases.push_back(g.value); }},
    {"instrument-timeout", Kind::kValue, false, true,
     [](Options& o, const Given& g) {
       o.instrument_timeout =
           std::chrono::milliseconds(Number(g.shown, g.value, 1, 3600000, false));
     }},
    {"allow-system-library", Kind::kValue, true, true,
     [](Options& o, const Given& g) {
       if (g.value.empty() || g.value.find('/') != std::string::npos) {
         throw g.shown + " " + g.value + ": expected a soname without a folder";
       }
       o.system_libraries.push_back(g.value);
     }},
    {"isolate", Kind::kFlag, false, true,
     [](Options& o, const Given& g) {
#if defined(_WIN32)
       (void)o;
       if (Truth(g)) NoIsolation(g);
#else
       o.isolate_all = Truth(g);
#endif
     }},
    {"isolate-root", Kind::kValue, true, true,
     [](Options& o, const Given& g) {
#if defined(_WIN32)
       (void)o;
       NoIsolation(g);
#else
       const std::string dir = Directory(g, "a directory");
       o.isolated_roots.push_back(dir);
       o.library_roots.push_back(dir);
#endif
     }},
    {"isolate-timeout", Kind::kValue, false, true,
     [](Options& o, const Given& g) {
#if defined(_WIN32)
       (void)o;
       NoIsolation(g);
#else
       o.isolate_timeout = Seconds<std::chrono::milliseconds>(g, 1, 3600);
#endif
     }},
    {"host-child", Kind::kValue, false, false,
     [](Options& o, const Given& g) {
#if defined(_WIN32)
       (void)o;
       NoIsolation(g);
#else
       o.host_child_fd = static_cast<int>(Number(g.shown, g.value, 3, 1024, false));
#endif
     }},
    {"call-threads", Kind::kValue, false, true,
     [](Options& o, const Given& g) {
       o.server.call_threads = static_cast<unsigned>(Number(g.shown, g.value, 1, 1024, false));
     }},
    {"greeting-timeout", Kind::kValue, false, true,
     [](Options& o, const Given& g) {
       o.server.greeting_timeout = Seconds<std::chrono::milliseconds>(g, 1, 3600);
     }},
    {"idle-timeout", Kind::kValue, false, true,
     [](Options& o, const Given& g) {
       o.server.idle_timeout = Seconds<std::chrono::milliseconds>(g, 0, 86400);
     }},
    {"max-connections-per-address", Kind::kValue, false, true,
     [](Options& o, const Given& g) {
       o.server.max_connections_per_address =
           static_cast<unsigned>(Number(g.shown, g.value, 0, 65536, false));
     }},
    {"max-instances", Kind::kValue, false, true,
     [](Options& o, const Given& g) {
       o.server.max_instances = static_cast<unsigned>(Number(g.shown, g.value, 0, 1u << 24, false));
     }},
    {"drain-timeout", Kind::kValue, false, true,
     [](Options& o, const Given& g) {
       o.server.drain_timeout = Seconds<std::chrono::milliseconds>(g, 0, 3600);
     }},
    {"tls-cert", Kind::kValue, false, true,
     [](Options& o, const Given& g) { o.server.tls_cert = TlsFile(g); }},
    {"tls-key", Kind::kValue, false, true,
     [](Options& o, const Given& g) { o.server.tls_key = TlsFile(g); }},
    {"allow-plaintext", Kind::kFlag, false, true,
     [](Options& o, const Given& g) { o.allow_plaintext = Truth(g); }},
    {"log-level", Kind::kValue, false, true,
     [](Options& o, const Given& g) {
       if (!ParseLogLevel(g.value, &o.log_level)) {
         throw g.shown + " " + g.value + ": expected error, warning, info or debug";
       }
     }},
    {"config", Kind::kValue, false, false,
     [](Options& o, const Given& g) { o.config_file = g.value; }},
    {"help", Kind::kFlag, false, false, [](Options& o, const Given&) { o.help = true; }},
};

const OptionDef* FindOption(const std::string& name) {
  for (const OptionDef& d : kOptions) {
    if (name == d.name) return &d;
  }
  return nullptr;
}

}  // namespace

std::string UsageText() {
  return R"(usage: halvod [options]
Serves the methods of libraries found under the library roots to halvo clients.

  --listen ADDR          IP address to listen on (default 127.0.0.1); any
                         address but loopback requires --token-env, and TLS
                         unless --allow-plaintext
  --port N               TCP port (default 4790; 0 picks a free one). The
                         bound address is printed on stdout once listening.
  --library-root DIR     folder that libraries may be imported from
                         (repeatable; nothing outside the roots is opened)
  --token-env NAME       environment variable holding the shared token that
                         every client must send (clients: HALVO_TOKEN)
  --threads N            event loops that read, write and greet (default: one
                         per core)
  --max-connections N    open connections at once (default 256)
  --max-frame SIZE       largest frame accepted, bytes (default 64M)
  --max-array N          most elements in one array (default 16M)
  --max-name SIZE        longest name or path, bytes (default 4096)
  --frame-timeout SECS   time a started frame may take to arrive (default 30)
  --alias RES=HOST:PORT  where an instrument resource such as GPIB0::20::INSTR
                         leads: a raw SCPI socket, or "RES=gateway:HOST:PORT"
                         for a GPIB-to-LAN gateway addressed with "++addr N",
                         "RES=vxi11:HOST[:PORT][/DEVICE]" for VXI-11 (device
                         default inst0; gpib0,20 behind a gateway),
                         "RES=serial:PATH[,baud=N,parity=even,...]" for a
                         serial port (repeatable; "GPIB0=..." covers a board)
  --instrument-timeout MS  an instrument session's timeout unless its driver
                         or its open call sets one (default 2000)
  --allow-system-library SONAME  a system library that ".xol" files may name
                         by soname alone, e.g. libm.so.6 (repeatable)
  --isolate              run every library in a host process of its own, so that
                         a crash or a hang in it fails only its own calls
  --isolate-root DIR     a library root whose libraries run isolated
                         (repeatable; also a --library-root)
  --isolate-timeout SECS longest an isolated library may take to load or to
                         answer one call before its host is stopped (default 30)
  --call-threads N       threads that run library calls (default: four per
                         core, at least 16); the event loops only read, write
                         and greet
  --greeting-timeout SECS  time a new connection has to greet (default 10)
  --idle-timeout SECS    closes a connection idle this long (default 0: never)
  --max-connections-per-address N
                         open connections from one address (default 0: only
                         --max-connections applies)
  --max-instances N      instances one connection may hold (default 1024;
                         0: no limit)
  --drain-timeout SECS   on SIGINT/SIGTERM, time running calls get to finish
                         (default 5)
  --log-level LEVEL      error, warning, info (default) or debug
  --config FILE          read options from a YAML file (keys: these options'
                         names without the dashes); the command line wins
  --tls-cert FILE        serve TLS only, with this certificate chain (PEM);
                         needs --tls-key (clients: HALVO_TLS_CA=FILE)
  --tls-key FILE         the certificate's private key (PEM)
  --allow-plaintext      listen beyond loopback without TLS: the token and
                         every call then travel in the clear
  --help                 this text

SIZE and N take K, M and G suffixes (powers of 1024) where they are sizes.
Stops cleanly on SIGINT or SIGTERM; SIGHUP re-reads the command line and the
configuration file (roots, aliases, system libraries, connection limits and
the log level change; the rest needs a restart). See docs/operators.md.
)"
#if defined(_WIN32)
         R"(
This Windows build hosts native (".dll"), ".xol" and driver libraries and
reads --config (ASRL<n>::INSTR is the serial port COM<n>); the --isolate
options are not available, and neither is TLS. Ctrl+C or Ctrl+Break stops it.
)"
#endif
      ;
}

Options ParseOptions(const std::vector<std::string>& args, const GetEnv& getenv) {
  // The command line first, as (option, value) pairs, so that the file can
  // be read before anything is applied and then be overridden.
  std::vector<std::pair<const OptionDef*, Given>> command_line;
  std::set<std::string> on_command_line;
  std::string config_file;
  for (size_t k = 0; k < args.size(); ++k) {
    std::string option = args[k];
    std::string value;
    bool has_value = false;
    if (option.rfind("--", 0) == 0) {
      size_t eq = option.find('=');
      if (eq != std::string::npos) {
        value = option.substr(eq + 1);
        option = option.substr(0, eq);
        has_value = true;
      }
    }
    if (option == "-h") option = "--help";
    const OptionDef* def = option.rfind("--", 0) == 0 ? FindOption(option.substr(2)) : nullptr;
    if (def == nullptr) {
      if (option.rfind("-", 0) == 0) throw "unknown option: " + option;
      throw "unexpected argument: " + option;
    }
    Given g;
    g.shown = option;
    if (def->kind == Kind::kFlag) {
      g.flag = true;
    } else {
      if (!has_value) {
        if (k + 1 >= args.size()) throw option + " needs a value";
        value = args[++k];
      }
      g.value = value;
    }
    if (std::string(def->name) == "config") {
      if (g.value.empty()) throw std::string("--config needs a file");
      config_file = g.value;
    }
    on_command_line.insert(def->name);
    command_line.emplace_back(def, std::move(g));
  }

  Options o;
  // Event loops: one per core unless asked otherwise, so that many clients
  // are not held to a few reading threads.
  o.server.threads = std::max(1u, std::min(256u, std::thread::hardware_concurrency()));
  // Where listen and token-env came from, for the checks made at the end.
  std::map<std::string, std::string> shown{{"listen", "--listen"}, {"token-env", "--token-env"}};
  if (!config_file.empty()) {
#if !defined(HALVOD_WITH_CONFIG_FILE)
    throw std::string("--config: this build of halvod reads no configuration files");
#else
    const std::vector<ConfigSetting> settings = ReadConfigFile(config_file);
    const std::string base = fs::path(config_file).parent_path().string();
    std::set<std::string> seen;
    for (const ConfigSetting& s : settings) {
      const std::string at = config_file + ":" + std::to_string(s.line) + ": ";
      if (s.key == "token") {
        throw at +
            "token: the token is never read from a file; name the environment variable "
            "that holds it with token-env";
      }
      const OptionDef* def = FindOption(s.key);
      if (def == nullptr || !def->in_file) throw at + "unknown key \"" + s.key + "\"";
      if (s.from_list && !def->repeatable) throw at + s.key + ": takes one value, not a list";
      if (!s.from_list && !seen.insert(s.key).second) throw at + s.key + ": given twice";
      if (on_command_line.count(def->name) != 0) continue;  // the command line wins
      Given g;
      g.shown = at + s.key;
      g.value = s.value;
      g.base = base;
      if (shown.count(s.key) != 0) shown[s.key] = g.shown;
      def->apply(o, g);
    }
#endif
  }
  for (const auto& [def, g] : command_line) def->apply(o, g);
#if !defined(_WIN32)
  // A host process re-reads the whole command line (and so the file).
  if (o.isolate_all || !o.isolated_roots.empty() || o.host_child_fd >= 0) o.args = args;
#endif

  asio::error_code ec;
  asio::ip::address address = asio::ip::make_address(o.server.listen, ec);
  if (ec) throw shown["listen"] + " " + o.server.listen + ": not an IP address";
  if (!o.token_setting.empty()) {
    const char* token = getenv(o.token_setting.c_str());
    if (token == nullptr || *token == '\0') {
      throw shown["token-env"] + " " + o.token_setting +
          ": the environment variable is not set or empty";
    }
    o.token = token;
    if (o.token.size() > o.limits.max_name_length) {
      throw shown["token-env"] + " " + o.token_setting +
          ": the token is longer than --max-name allows";
    }
  }
  if (!address.is_loopback() && o.token.empty()) {
    throw shown["listen"] + " " + o.server.listen +
        ": not a loopback address, so a shared token is required (--token-env NAME)";
  }
  if (o.server.tls_cert.empty() != o.server.tls_key.empty()) {
    throw std::string(o.server.tls_cert.empty() ? "--tls-key" : "--tls-cert") +
        ": TLS needs both --tls-cert and --tls-key";
  }
  if (!address.is_loopback() && o.server.tls_cert.empty() && !o.allow_plaintext) {
    throw "--listen " + o.server.listen +
        ": not a loopback address, so TLS is required (--tls-cert FILE --tls-key FILE), or " +
        "--allow-plaintext to send the token and every call in the clear";
  }
  return o;
}

}  // namespace halvod
