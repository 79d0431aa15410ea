#include "server/options.h"

#include <filesystem>

#include "asio.hpp"
#include "server/tls_context.h"

namespace halvod {

namespace {

uint64_t Number(const std::string& option, const std::string& text, uint64_t min, uint64_t max,
                bool suffixes) {
  uint64_t value = 0;
  bool plain = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if ((suffixes || plain) && halvo::wire::ParseSize(text, min, max, &value)) return value;
  throw option + " " + text + ": expected " + (suffixes ? "a size" : "a number") + " from " +
      std::to_string(min) + " to " + std::to_string(max);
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
  --threads N            worker threads (default 4)
  --max-connections N    open connections at once (default 256)
  --max-frame SIZE       largest frame accepted, bytes (default 64M)
  --max-array N          most elements in one array (default 16M)
  --max-name SIZE        longest name or path, bytes (default 4096)
  --frame-timeout SECS   time a started frame may take to arrive (default 30)
  --alias RES=HOST:PORT  where an instrument resource such as GPIB0::20::INSTR
                         leads: a raw SCPI socket, or "RES=gateway:HOST:PORT"
                         for a GPIB-to-LAN gateway addressed with "++addr N"
                         (repeatable; "GPIB0=..." covers a whole board)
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
  --call-threads N       threads that run library calls (default: one per
                         core); the event loops only read, write and greet
  --greeting-timeout SECS  time a new connection has to greet (default 10)
  --idle-timeout SECS    closes a connection idle this long (default 0: never)
  --max-connections-per-address N
                         open connections from one address (default 0: only
                         --max-connections applies)
  --max-instances N      instances one connection may hold (default 1024;
                         0: no limit)
  --drain-timeout SECS   on SIGINT/SIGTERM, time running calls get to finish
                         (default 5)
  --tls-cert FILE        serve TLS only, with this certificate chain (PEM);
                         needs --tls-key (clients: HALVO_TLS_CA=FILE)
  --tls-key FILE         the certificate's private key (PEM)
  --allow-plaintext      listen beyond loopback without TLS: the token and
                         every call then travel in the clear
  --help                 this text

SIZE and N take K, M and G suffixes (powers of 1024) where they are sizes.
Stops cleanly on SIGINT or SIGTERM.
)";
}

Options ParseOptions(const std::vector<std::string>& args, const GetEnv& getenv) {
  Options o;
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
    if (option == "--help" || option == "-h") {
      o.help = true;
      continue;
    }
    auto next = [&]() -> const std::string& {
      if (!has_value) {
        if (k + 1 >= args.size()) throw option + " needs a value";
        value = args[++k];
        has_value = true;
      }
      return value;
    };
    if (option == "--listen") {
      o.server.listen = next();
    } else if (option == "--port") {
      o.server.port = static_cast<uint16_t>(Number(option, next(), 0, 65535, false));
    } else if (option == "--library-root") {
      const std::string& dir = next();
      std::error_code ec;
      if (dir.empty() || !std::filesystem::is_directory(dir, ec)) {
        throw option + " " + dir + ": not a directory";
      }
      o.library_roots.push_back(dir);
    } else if (option == "--token-env") {
      o.token_setting = next();
      if (o.token_setting.empty()) throw option + " needs the name of an environment variable";
    } else if (option == "--threads") {
      o.server.threads = static_cast<unsigned>(Number(option, next(), 1, 256, false));
    } else if (option == "--max-connections") {
      o.server.max_connections = static_cast<unsigned>(Number(option, next(), 1, 65536, false));
    } else if (option == "--max-frame") {
      o.limits.max_frame_bytes = Number(option, next(), 1024, halvo::wire::kFrameCeiling, true);
    } else if (option == "--max-array") {
      o.limits.max_array_length = Number(option, next(), 1, halvo::wire::kFrameCeiling, true);
    } else if (option == "--max-name") {
      o.limits.max_name_length = Number(option, next(), 64, uint64_t{1} << 20, true);
    } else if (option == "--frame-timeout") {
      o.server.frame_timeout = std::chrono::seconds(Number(option, next(), 1, 3600, false));
    } else if (option == "--alias") {
      o.instrument_aliases.push_back(next());
    } else if (option == "--instrument-timeout") {
      o.instrument_timeout = std::chrono::milliseconds(Number(option, next(), 1, 3600000, false));
    } else if (option == "--allow-system-library") {
      const std::string& soname = next();
      if (soname.empty() || soname.find('/') != std::string::npos) {
        throw option + " " + soname + ": expected a soname without a folder";
      }
      o.system_libraries.push_back(soname);
    } else if (option == "--isolate" || option == "--isolate-root" ||
               option == "--isolate-timeout" || option == "--host-child") {
#if defined(_WIN32)
      throw option + ": library isolation is not available on Windows";
#else
      if (option == "--isolate") {
        o.isolate_all = true;
      } else if (option == "--isolate-root") {
        const std::string& dir = next();
        std::error_code ec;
        if (dir.empty() || !std::filesystem::is_directory(dir, ec)) {
          throw option + " " + dir + ": not a directory";
        }
        o.isolated_roots.push_back(dir);
        o.library_roots.push_back(dir);
      } else if (option == "--isolate-timeout") {
        o.isolate_timeout = std::chrono::seconds(Number(option, next(), 1, 3600, false));
      } else {
        o.host_child_fd = static_cast<int>(Number(option, next(), 3, 1024, false));
      }
      o.args = args;  // a host process re-reads the whole command line
#endif
    } else if (option == "--call-threads") {
      o.server.call_threads = static_cast<unsigned>(Number(option, next(), 1, 1024, false));
    } else if (option == "--greeting-timeout") {
      o.server.greeting_timeout = std::chrono::seconds(Number(option, next(), 1, 3600, false));
    } else if (option == "--idle-timeout") {
      o.server.idle_timeout = std::chrono::seconds(Number(option, next(), 0, 86400, false));
    } else if (option == "--max-connections-per-address") {
      o.server.max_connections_per_address =
          static_cast<unsigned>(Number(option, next(), 0, 65536, false));
    } else if (option == "--max-instances") {
      o.server.max_instances = static_cast<unsigned>(Number(option, next(), 0, 1u << 24, false));
    } else if (option == "--drain-timeout") {
      o.server.drain_timeout = std::chrono::seconds(Number(option, next(), 0, 3600, false));
    } else if (option == "--tls-cert" || option == "--tls-key") {
      const std::string& file = next();
      if (!TlsBuiltIn()) throw option + ": TLS is not available in this build of halvod";
      std::error_code ec;
      if (file.empty() || !std::filesystem::is_regular_file(file, ec)) {
        throw option + " " + file + ": no such file";
      }
      (option == "--tls-cert" ? o.server.tls_cert : o.server.tls_key) = file;
    } else if (option == "--allow-plaintext") {
      o.allow_plaintext = true;
    } else if (option.rfind("-", 0) == 0) {
      throw "unknown option: " + option;
    } else {
      throw "unexpected argument: " + option;
    }
  }

  asio::error_code ec;
  asio::ip::address address = asio::ip::make_address(o.server.listen, ec);
  if (ec) throw "--listen " + o.server.listen + ": not an IP address";
  if (!o.token_setting.empty()) {
    const char* token = getenv(o.token_setting.c_str());
    if (token == nullptr || *token == '\0') {
      throw "--token-env " + o.token_setting + ": the environment variable is not set or empty";
    }
    o.token = token;
    if (o.token.size() > o.limits.max_name_length) {
      throw "--token-env " + o.token_setting + ": the token is longer than --max-name allows";
    }
  }
  if (!address.is_loopback() && o.token.empty()) {
    throw "--listen " + o.server.listen +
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
