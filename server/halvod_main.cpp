// halvod: the method server. Parses the command line (and the file --config
// names), builds the library registry over the native, ".xol" and driver
// hosts, listens, and serves until SIGINT/SIGTERM; SIGHUP reads both again
// and applies what can change while serving.
#include <cstdio>
#include <exception>

#include "halvo/wire/wire_limits.h"
#include "server/dispatcher.h"
#if defined(HALVOD_WITH_DRIVERS)
#include <mutex>

#include "server/driver/driver_library.h"
#include "server/driver/resource_listing.h"
#endif
#if defined(HALVOD_WITH_ISOLATION)
#include "server/isolate/isolated_library.h"
#endif
#include "server/library_host.h"
#include "server/library_registry.h"
#include "server/log.h"
#include "server/native/native_library.h"
#include "server/options.h"
#include "server/server.h"
#include "server/tls_context.h"
#if defined(HALVOD_WITH_XOL)
#include "server/xol/xol_library.h"
#endif

namespace {

std::string Endpoint(const asio::ip::tcp::endpoint& e) {
  std::string address = e.address().to_string();
  if (e.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(e.port());
}

std::vector<std::filesystem::path> Roots(const halvod::Options& options) {
  return std::vector<std::filesystem::path>(options.library_roots.begin(),
                                            options.library_roots.end());
}

// The loaders of every library kind as `options` configure them. Throws
// std::string for a bad alias.
halvod::LibraryLoaders BuildLoaders(const halvod::Options& options) {
  halvod::LibraryLoaders loaders;
  loaders.native_candidates = halvod::NativeFileCandidates;
  loaders.native = halvod::LoadNativeLibrary;
  (void)options;  // read only by the hosts a build has

  // A build without a host leaves its loader empty: the registry refuses that
  // format (no build leaves one out today; the registry keeps the refusal).
#if defined(HALVOD_WITH_XOL)
  auto xol = std::make_shared<halvod::XolSettings>();
  for (const auto& root : Roots(options)) xol->roots.push_back(std::filesystem::canonical(root));
  xol->allowed_sonames = options.system_libraries;
  xol->max_array_length = options.limits.max_array_length;
  loaders.xol = [xol](const std::string& path) { return halvod::LoadXolLibrary(path, xol); };
#endif

#if defined(HALVOD_WITH_DRIVERS)
  auto drivers = std::make_shared<halvod::DriverSettings>();
  for (const std::string& alias : options.instrument_aliases) {
    try {
      drivers->aliases.push_back(halvod::ParseAlias(alias));
    } catch (const std::string& why) {
      throw "--alias " + alias + ": " + why;
    }
  }
  drivers->default_timeout = options.instrument_timeout;
  drivers->max_reply_bytes = options.limits.max_frame_bytes;
  loaders.driver = [drivers](const std::string& path) {
    return halvod::LoadDriverLibrary(path, drivers);
  };
#endif
#if defined(HALVOD_WITH_ISOLATION)
  // Library isolation: a host process re-reads this command line, builds
  // these same loaders and serves one library with them.
  if (options.host_child_fd >= 0) {
    halvod::ServeHostChild(options.host_child_fd, loaders, options.isolate_memory);
  }
  if (options.isolate_all || !options.isolated_roots.empty()) {
    auto isolation = std::make_shared<halvod::IsolationSettings>();
    isolation->args = options.args;
    isolation->deadline = options.isolate_timeout;
    std::vector<std::filesystem::path> isolated;
    for (const auto& root : options.isolated_roots) {
      isolated.push_back(std::filesystem::canonical(root));
    }
    halvod::IsolateLoaders(loaders, isolation, options.isolate_all, isolated);
  }
#endif
  return loaders;
}

// Logs what a reload changes, by the option table: a change that waits
// for a restart is compared with what halvod started with, the others with
// what ran until now.
void LogChanges(const halvod::Options& started, const halvod::Options& running,
                const halvod::Options& next) {
  auto text = [](const halvod::Options& o, const char* name) {
    auto it = o.given.find(name);
    return it == o.given.end() ? std::string() : it->second;
  };
  for (const halvod::OptionRow& row : halvod::OptionTable()) {
    if (row.applies == halvod::Applies::kRestart) {
      if (text(started, row.name) != text(next, row.name)) {
        halvod::LogLine(halvod::LogLevel::kWarning, std::string(row.name) +
                                                        " changed; it takes effect only when "
                                                        "halvod is restarted");
      }
    } else if (text(running, row.name) != text(next, row.name)) {
      halvod::LogLine(std::string(row.name) + " changed; it takes effect " +
                      halvod::AppliesText(row.applies));
    }
  }
}

#if defined(HALVOD_WITH_DRIVERS)
// The aliases `halvoctl resources` lists: the running ones, replaced on reload.
struct AliasBoard {
  std::mutex mu;
  std::vector<halvod::Alias> aliases;

  void Set(const halvod::Options& o) {
    std::vector<halvod::Alias> parsed;
    for (const std::string& a : o.instrument_aliases) parsed.push_back(halvod::ParseAlias(a));
    std::lock_guard<std::mutex> lock(mu);
    aliases = std::move(parsed);
  }
  std::vector<halvod::Alias> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return aliases;
  }
};

// A portmapper query's bound per host.
constexpr std::chrono::milliseconds kResourcesHostWait{1000};
#endif

int Serve(const std::vector<std::string>& args, const halvod::Options& options) {
  halvod::SetLogLevel(options.log_level);
  halvod::LibraryRegistry registry(Roots(options), BuildLoaders(options));

  halvod::DispatcherSettings settings;
  settings.limits = options.limits;
  settings.token = options.token;
  settings.max_greeting_failures = options.greeting_failures;
  settings.server_name = "halvod";
#if defined(HALVOD_WITH_DRIVERS)
  auto board = std::make_shared<AliasBoard>();
  board->Set(options);  // checked by BuildLoaders already
  settings.resources = [board](const std::vector<std::string>& hosts) {
    return halvod::driver::ListResources(board->Get(), hosts, kResourcesHostWait);
  };
#endif
  halvod::Dispatcher dispatcher(registry, settings);

  halvod::Server server(options.server, dispatcher);
  server.Listen();
  const std::string where = Endpoint(server.endpoint());
  dispatcher.set_config_name(where);
  if (options.library_roots.empty()) {
    halvod::LogLine("no --library-root given: every import will be refused");
  }
  if (!options.config_file.empty())
    halvod::LogLine("configuration read from " + options.config_file);

  halvod::Options running = options;
  server.SetReloadHandler([&] {
    halvod::LogLine("SIGHUP: reloading the configuration");
    halvod::Options next;
    halvod::LibraryLoaders loaders;
    std::shared_ptr<halvod::TlsContext> tls;
    try {
      next = halvod::ParseOptions(args);
      // The limits wait for a restart (the dispatcher and the connections
      // hold them), so the hosts keep them too.
      next.limits = options.limits;
      loaders = BuildLoaders(next);
      // Read again even when the paths stay: a renewed certificate keeps them.
      if (!next.server.tls_cert.empty()) {
        tls = halvod::LoadTlsContext(next.server.tls_cert, next.server.tls_key);
      }
    } catch (const std::string& why) {
      halvod::LogLine(halvod::LogLevel::kError,
                      "reload failed, the running configuration stays: " + why);
      return;
    }
    LogChanges(options, running, next);
    registry.SetRoots(Roots(next));
    registry.SetLoaders(std::move(loaders));
    server.Reconfigure(next.server, std::move(tls));
    dispatcher.SetMaxGreetingFailures(next.greeting_failures);
    halvod::SetLogLevel(next.log_level);
#if defined(HALVOD_WITH_DRIVERS)
    board->Set(next);
#endif
    running = next;
    halvod::LogLine("reloaded: " + std::to_string(next.library_roots.size()) +
                    " library root(s), " + std::to_string(next.instrument_aliases.size()) +
                    " alias(es), " + std::to_string(next.system_libraries.size()) +
                    " system library(ies), log level " + halvod::LogLevelName(next.log_level) +
                    "; limits apply to new connections, open ones stay");
  });

  // The one line on stdout: scripts and tests read the bound port from it.
  std::printf("halvod listening on %s\n", where.c_str());
  std::fflush(stdout);

  int signal = server.Run();
  halvod::LogLine(signal != 0 ? "stopped by signal " + std::to_string(signal) : "stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Before the options are read, so that it answers whatever else is given.
  for (const std::string& a : args) {
    if (a == "--version") {
      std::printf("halvod %s (protocol %u)\n", KSINST_VERSION, halvo::wire::kProtocolVersion);
      return 0;
    }
  }
  halvod::Options options;
  try {
    options = halvod::ParseOptions(args);
  } catch (const std::string& why) {
    std::fprintf(stderr, "halvod: %s (see --help)\n", why.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(halvod::UsageText().c_str(), stdout);
    return 0;
  }
  try {
    return Serve(args, options);
  } catch (const std::string& why) {
    std::fprintf(stderr, "halvod: %s\n", why.c_str());
    return 1;
  }
}
