// halvod: the method server. Parses the command line, builds the library
// registry over the native, ".xol" and driver hosts, listens, and serves until SIGINT/SIGTERM.
#include <cstdio>
#include <exception>

#include "server/dispatcher.h"
#if defined(HALVOD_WITH_DRIVERS)
#include "server/driver/driver_library.h"
#endif
#if defined(HALVOD_WITH_ISOLATION)
#include "server/isolate/isolated_library.h"
#endif
#include "server/library_host.h"
#include "server/library_registry.h"
#include "server/log.h"
#include "server/options.h"
#include "server/server.h"
#if defined(HALVOD_WITH_XOL)
#include "server/xol/xol_library.h"
#endif

namespace {

std::string Endpoint(const asio::ip::tcp::endpoint& e) {
  std::string address = e.address().to_string();
  if (e.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(e.port());
}

int Serve(const halvod::Options& options) {
  std::vector<std::filesystem::path> roots(options.library_roots.begin(),
                                           options.library_roots.end());
  halvod::LibraryLoaders loaders;
  loaders.native_candidates = halvod::NativeFileCandidates;
  loaders.native = halvod::LoadNativeLibrary;

  // A build without a host leaves its loader empty: the registry refuses that
  // format (the Windows build hosts native libraries only).
#if defined(HALVOD_WITH_XOL)
  auto xol = std::make_shared<halvod::XolSettings>();
  for (const auto& root : roots) xol->roots.push_back(std::filesystem::canonical(root));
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
  if (options.host_child_fd >= 0) halvod::ServeHostChild(options.host_child_fd, loaders);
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
  halvod::LibraryRegistry registry(roots, loaders);

  halvod::DispatcherSettings settings;
  settings.limits = options.limits;
  settings.token = options.token;
  settings.server_name = "halvod";
  halvod::Dispatcher dispatcher(registry, settings);

  halvod::Server server(options.server, dispatcher);
  server.Listen();
  const std::string where = Endpoint(server.endpoint());
  dispatcher.set_config_name(where);
  if (options.library_roots.empty()) {
    halvod::LogLine("no --library-root given: every import will be refused");
  }
  // The one line on stdout: scripts and tests read the bound port from it.
  std::printf("halvod listening on %s\n", where.c_str());
  std::fflush(stdout);

  int signal = server.Run();
  halvod::LogLine(signal != 0 ? "stopped by signal " + std::to_string(signal) : "stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  halvod::Options options;
  try {
    options = halvod::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::string& why) {
    std::fprintf(stderr, "halvod: %s (see --help)\n", why.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(halvod::UsageText().c_str(), stdout);
    return 0;
  }
  try {
    return Serve(options);
  } catch (const std::string& why) {
    std::fprintf(stderr, "halvod: %s\n", why.c_str());
    return 1;
  }
}
