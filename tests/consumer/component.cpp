// A component built against an installed ksinst: imports the consumer's own
// native library (consumer.dll) from a method server, calls a scalar method,
// an array method and a method that fails, and prints what it got.
//
// usage: consumer_component HOST PORT
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Array.h"
#include "KsInstClient.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::puts("usage: consumer_component HOST PORT");
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "consumer_component: want HOST PORT (see --help)\n");
    return 2;
  }
  try {
    KsInstClient client("consumer.dll", "Consumer", argv[1], std::atoi(argv[2]));

    std::unique_ptr<KsMethodInterface> scale(client.GetKsMethod("Scale", 2, 0));
    if (scale == nullptr) throw std::string("Method: Scale with 2 arguments not found");
    double y = 0;
    *scale << 1.5 << 4.0;
    scale->Call();
    *scale >> y;
    std::printf("Scale(1.5, 4) = %g\n", y);

    std::unique_ptr<KsMethodInterface> greet(client.GetKsMethod("Greet", 1, 0));
    if (greet == nullptr) throw std::string("Method: Greet with 1 arguments not found");
    std::string text;
    *greet << "installed tree";
    greet->Call();
    *greet >> text;
    std::printf("Greet -> %s\n", text.c_str());

    std::unique_ptr<KsMethodInterface> refuse(client.GetKsMethod("Refuse", 0, 0));
    if (refuse == nullptr) throw std::string("Method: Refuse with 0 arguments not found");
    try {
      refuse->Call();
      std::printf("Refuse did not fail\n");
      return 1;
    } catch (const std::string& e) {
      std::printf("Refuse failed: %s\n", e.c_str());
    }
  } catch (const std::string& e) {
    std::fprintf(stderr, "consumer_component: %s\n", e.c_str());
    return 1;
  } catch (const char* e) {
    std::fprintf(stderr, "consumer_component: %s\n", e);
    return 1;
  }
  return 0;
}
