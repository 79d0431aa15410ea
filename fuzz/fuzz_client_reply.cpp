// The client's handling of what a server sends, through the real TCP
// transport (halvo/tcp_transport.cpp over net_connection.cpp): an
// in-process listener on 127.0.0.1 answers the transport's connection with
// the input's bytes, whatever it asks, then ends its side; the transport
// greets, sends one request and reads the reply. Input: byte 0 picks the
// operation, byte 1 the number of results an Invoke expects; the rest is the
// server's byte stream (a HelloReply frame first, as a server greets). Every
// input is a fresh transport, so nothing carries over between inputs.
//
// What must hold: the operation returns, or fails with a std::string or a
// character text once through the contract edge (what the layers above
// catch, halvo/contract_edge.h); never another exception.
// Results read in place lie inside the received frame, aligned for their
// element type, within the array limit.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "halvo/contract_edge.h"
#include "halvo/transport.h"

namespace {

constexpr size_t kMaxArray = 1 << 16;
constexpr size_t kMaxName = 256;

// One listening socket for the whole run; each input is one connection.
class Listener {
 public:
  Listener() {
    // Small limits: no input makes the client allocate much. No token.
    setenv("HALVO_MAX_FRAME_BYTES", "1M", 1);
    setenv("HALVO_MAX_ARRAY_LENGTH", std::to_string(kMaxArray).c_str(), 1);
    setenv("HALVO_MAX_NAME_LENGTH", std::to_string(kMaxName).c_str(), 1);
    unsetenv("HALVO_TOKEN");
    // A reply that stops short is given up on, not waited for.
    halvo::SetCallDeadline(std::chrono::milliseconds(2000));
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd_, 4) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("fuzz_client_reply: listen on 127.0.0.1");
      std::abort();
    }
    port_ = ntohs(a.sin_port);
  }
  uint16_t port() const { return port_; }

  // Accepts one connection (waiting at most 5 s), sends `bytes`, ends its
  // side and reads what the client sends until it closes (at most 5 s), so
  // that the client never meets a reset before it has read everything.
  void ServeOne(const std::string& bytes) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return;  // the client never connected
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = send(c, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;  // the client closed before reading it all
      at += static_cast<size_t>(n);
    }
    shutdown(c, SHUT_WR);
    char sink[4096];
    for (;;) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 5000) != 1) break;
      if (recv(c, sink, sizeof sink, 0) <= 0) break;
    }
    close(c);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

halvo::MethodRef Ref() {
  halvo::MethodRef ref;
  ref.library = "dsp";
  ref.type = "Dsp";
  ref.index = 2;
  ref.name = "Fir";
  return ref;
}

size_t ElementBytes(halvo::NativeType type) {
  switch (type) {
    case halvo::NativeType::kDouble:
      return sizeof(double);
    case halvo::NativeType::kInt32:
      return sizeof(int32_t);
    case halvo::NativeType::kComplex:
      return 2 * sizeof(double);
    case halvo::NativeType::kByte:
      return 1;
    default:
      return 0;
  }
}

void CheckResults(const std::vector<halvo::ResultValue>& results, size_t expected) {
  FUZZ_CHECK(results.size() == expected);
  for (const halvo::ResultValue& r : results) {
    FUZZ_CHECK(r.Count() <= kMaxArray);
    if (r.native_type == halvo::NativeType::kText) {
      FUZZ_CHECK(r.native_count == r.native_texts.size());
      continue;
    }
    const size_t bytes = ElementBytes(r.native_type);
    if (bytes == 0 || r.native_count == 0) continue;
    FUZZ_CHECK(r.native_begin != nullptr);
    FUZZ_CHECK(r.keep != nullptr || r.owned != nullptr);  // something holds the array
    const size_t align = bytes > 8 ? 8 : bytes;
    FUZZ_CHECK(reinterpret_cast<uintptr_t>(r.native_begin) % align == 0);
    // Touch every byte: ASan reports an array that runs past its buffer.
    const auto* p = static_cast<const volatile uint8_t*>(r.native_begin);
    uint8_t sum = 0;
    for (size_t k = 0; k < r.native_count * bytes; ++k) sum = static_cast<uint8_t>(sum + p[k]);
    (void)sum;
  }
}

void CheckNames(const std::vector<halvo::MethodSpec>& methods) {
  FUZZ_CHECK(methods.size() <= kMaxArray);
  for (const halvo::MethodSpec& m : methods) {
    FUZZ_CHECK(m.name.size() <= kMaxName);
    for (const halvo::ArgSpec& a : m.arguments) FUZZ_CHECK(a.name.size() <= kMaxName);
    for (const halvo::ArgSpec& a : m.results) FUZZ_CHECK(a.name.size() <= kMaxName);
  }
}

void Run(halvo::Transport& transport, uint8_t op, size_t result_count) {
  const halvo::MethodRef ref = Ref();
  switch (op % 6) {
    case 0: {
      const std::vector<halvo::Value> x = {halvo::Value::Double(1.0), halvo::Value::Double(2.0)};
      const std::vector<halvo::Value> taps = {halvo::Value::Double(0.5)};
      std::vector<halvo::ResultValue> results(result_count);
      transport.Invoke(ref, "", {&x, &taps}, results);
      CheckResults(results, result_count);
      break;
    }
    case 1: {
      for (const halvo::ConfigSpec& c : transport.FetchCatalog()) {
        FUZZ_CHECK(c.name.size() <= kMaxName);
        FUZZ_CHECK(c.libraries.size() <= kMaxArray);
      }
      break;
    }
    case 2:
      CheckNames(transport.FetchMethods("127.0.0.1:4790", "dsp", "Dsp"));
      break;
    case 3:
      FUZZ_CHECK(transport.CreateInstance(ref).size() <= kMaxName);
      break;
    case 5: {
      const halvo::NamedMethods found =
          transport.FetchMethodsNamed("127.0.0.1:4790", "dsp", "Dsp", 0, "Fir");
      CheckNames(found.methods);
      if (found.narrowed) {
        FUZZ_CHECK(found.places.size() == found.methods.size());
        for (size_t k = 0; k < found.places.size(); ++k) {
          FUZZ_CHECK(found.places[k] < found.method_count);
          FUZZ_CHECK(k == 0 || found.places[k - 1] < found.places[k]);
          FUZZ_CHECK(found.methods[k].name == "Fir");
        }
      }
      break;
    }
    default:
      transport.ReleaseInstance(ref, "Dsp-1-abc");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Listener listener;
  if (size < 2) return 0;
  const std::string stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::thread server([&] { listener.ServeOne(stream); });
  {
    std::shared_ptr<halvo::Transport> transport =
        halvo::MakeTcpTransport("127.0.0.1", listener.port());
    try {
      halvo::AtContractEdge([&] { Run(*transport, data[0], data[1] % 5); });
    } catch (const std::string& failed) {
      FUZZ_CHECK(!failed.empty());
    } catch (const char* failed) {
      FUZZ_CHECK(failed != nullptr && failed[0] != '\0');
    }
  }  // the transport closes its connection here, which ends ServeOne
  server.join();
  return 0;
}
