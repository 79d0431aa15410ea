// How the kind of a failure reaches halvoctl's exit code: a server that is
// not there, or goes away, is "unreachable" (3); one that refuses, answers
// out of the rules, or misses the call deadline, is "failed" (1). A scripted
// server on 127.0.0.1 plays each part; every wait in it has a deadline.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HalvoClient.h"
#include "gtest/gtest.h"
#include "halvo/wire/frame.h"
#include "halvo/wire/messages.h"
#include "server/testing/halvod_process.h"
#include "tools/halvoctl/client_commands.h"
#include "tools/halvoctl/exit_codes.h"

namespace halvoctl {
namespace {

namespace wire = halvo::wire;

// What the scripted server does once a client has connected.
enum class Part {
  kNone,            // no server: the port is unused
  kCloseAtOnce,     // accepts and closes before any greeting
  kCloseOnRequest,  // greets, then closes when the first request comes
  kSilent,          // greets, then never answers (until the client gives up)
  kErrorReply,      // greets, then answers the request with an Error
  kMalformed,       // greets, then answers with bytes that are no frame
};

constexpr int kWaitMs = 5000;  // any one wait of the scripted server

bool WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, kWaitMs) == 1;
}

bool ReadExactly(int fd, uint8_t* into, size_t n) {
  while (n != 0) {
    if (!WaitReadable(fd)) return false;
    const ssize_t got = ::recv(fd, into, n, 0);
    if (got <= 0) return false;
    into += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Reads one length-prefixed frame; false when none came in time.
bool ReadFrame(int fd) {
  uint8_t prefix[wire::kLengthPrefixBytes];
  if (!ReadExactly(fd, prefix, sizeof prefix)) return false;
  std::vector<uint8_t> body(wire::DecodeLength(prefix));
  return ReadExactly(fd, body.data(), body.size());
}

void Send(int fd, const void* bytes, size_t n) {
  const auto* at = static_cast<const uint8_t*>(bytes);
  while (n != 0) {
    const ssize_t sent = ::send(fd, at, n, MSG_NOSIGNAL);
    if (sent <= 0) return;
    at += sent;
    n -= static_cast<size_t>(sent);
  }
}

void Send(int fd, const wire::OutFrame& frame) {
  Send(fd, frame.prefix(), wire::kLengthPrefixBytes);
  Send(fd, frame.body(), frame.body_size());
}

class ScriptedServer {
 public:
  explicit ScriptedServer(Part part) {
    if (part == Part::kNone) return;
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, part] { Serve(part); });
  }
  ~ScriptedServer() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  void Serve(Part part) {
    if (!WaitReadable(listener_)) return;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    if (part != Part::kCloseAtOnce && ReadFrame(fd)) {
      wire::OutFrame hello;
      wire::BuildHelloReply(hello, {"scripted", "run-1"});
      Send(fd, hello);
      if (ReadFrame(fd)) Answer(fd, part);
    }
    ::close(fd);
  }

  static void Answer(int fd, Part part) {
    switch (part) {
      case Part::kErrorReply: {
        wire::OutFrame error;
        wire::BuildError(error, "no catalog today****ask again later", false);
        Send(fd, error);
        break;
      }
      case Part::kMalformed: {
        uint8_t bogus[wire::kLengthPrefixBytes + 16] = {};
        wire::EncodeLength(16, bogus);
        Send(fd, bogus, sizeof bogus);
        break;
      }
      case Part::kSilent:
        WaitReadable(fd);  // the client closes once its deadline has passed
        break;
      default:
        break;
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(HalvoctlExitCode, FollowsTheKindOfTheFailure) {
  struct Case {
    const char* name;
    Part part;
    Command command;
    int exit_code;
    const char* err;  // a part of what is printed
  } cases[] = {
      {"no server: types", Part::kNone, Command::kTypes, kExitUnreachable, "Connection refused"},
      {"no server: roots", Part::kNone, Command::kRoots, kExitUnreachable, "Connection refused"},
      {"closed before the greeting", Part::kCloseAtOnce, Command::kTypes, kExitUnreachable,
       "no method server answers at 127.0.0.1:"},
      {"closed during the request", Part::kCloseOnRequest, Command::kTypes, kExitUnreachable,
       "closed the connection during the request"},
      {"deadline missed", Part::kSilent, Command::kTypes, kExitFailed,
       "timed out: the method server did not answer CatalogRequest within the call deadline "
       "of 300 ms"},
      {"error reply", Part::kErrorReply, Command::kTypes, kExitFailed,
       "halvoctl: no catalog today"},
      {"reply that is no frame", Part::kMalformed, Command::kTypes, kExitFailed,
       "malformed reply from the method server: "},
  };
  HalvoClient::SetCallTimeout(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.part);
    CommandLine cl;
    cl.host = "127.0.0.1";
    cl.port = c.part == Part::kNone ? halvod::testing::UnusedPort() : server.port();
    cl.command = c.command;
    std::ostringstream out, err;
    EXPECT_EQ(RunClientCommand(cl, out, err), c.exit_code) << err.str();
    EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
  }
  HalvoClient::SetCallTimeout(0);
}

}  // namespace
}  // namespace halvoctl
