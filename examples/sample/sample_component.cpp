// A sample simulator component: drives methods of a DSP library and an
// accumulator instrument through KsInstClient and KsMethodInterface, with
// scalars, a port, parameters, a typed Array and an object instance.
//
//   ksinst_sample --inproc                 against a scripted in-process server
//   ksinst_sample [--host H] [--port N]    against a running halvod
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "Array.h"
#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "KsUtilities.h"
#include "Matrix.h"
#include "PortHole.h"
#include "State.h"
#include "inproc_dsp.h"

namespace {

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: ksinst_sample [--inproc | --host HOST --port PORT]\n"
               "  --inproc       run against a scripted in-process server\n"
               "  --host HOST    method server host (default %s)\n"
               "  --port PORT    method server port (default %d)\n"
               "  --help         this text\n",
               KsUtilities::hostName().c_str(), KsUtilities::portNum());
}

std::string Join(Array& a) {
  std::string s;
  for (int i = 0; i < a.getSize(); ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%g", i ? " " : "", a.getDoubleElement(i));
    s += buf;
  }
  return s;
}

// Scalars and ports through Gain(x, g) = x * g.
void RunGain(KsInstClient& dsp) {
  KsMethodInterface* gain = dsp.GetKsMethod("Gain", 2, 0);
  std::printf("selected method %s with %zu arguments\n", gain->method()->Name().c_str(),
              gain->method()->NumArguments());
  double y = 0;
  *gain << 2.5 << 4.0;
  gain->Call();
  *gain >> y;
  std::printf("Gain(2.5, 4) = %g\n", y);

  // A port: the value waiting on the input port goes in, the result lands on the output port.
  PortHole in("in", "FLOAT"), out("out", "FLOAT");
  in.ValueAt(0).PutDouble(1.25);
  *gain << in << 2.0;
  gain->Call();
  *gain >> out;
  std::printf("Gain(port 1.25, 2) -> port %g\n", out.ValueAt(0).AsDouble());
  delete gain;
}

// Parameters and a typed Array through an FIR filter.
void RunFir(KsInstClient& dsp) {
  KsMethodInterface fir;
  dsp.GetKsMethod(fir, "Fir", 2, 0);
  FloatArrayState signal("signal"), taps("taps"), filtered("filtered");
  signal.setCurrentValue("1 2 3 4");
  taps.setCurrentValue("0.5 0.5");
  fir << signal << taps;
  fir.Call();
  fir >> filtered;
  std::printf("Fir(signal 1 2 3 4, taps 0.5 0.5) -> parameter");
  for (int i = 0; i < filtered.size(); ++i) std::printf(" %g", filtered[i]);
  std::printf("\n");

  // A typed Array: the same filter on an int buffer; the result is a new double buffer.
  int samples[] = {4, 0, 4, 0};
  double halfTaps[] = {0.5, 0.5};
  Array x(samples, 4), h(halfTaps, 2), result;
  fir << x << h;
  fir.Call();
  fir >> result;
  std::printf("Fir(Array 4 0 4 0, taps 0.5 0.5) -> Array %s\n", Join(result).c_str());
  result.free();
}

// An object instance with state.
void RunAccumulator(const char* host, int port) {
  KsInstClient acc("accumulator.dll", "Accumulator", host, port);
  KsMethodInterface meter;
  acc.GetKsMethod(meter, "Configure", 1, 0);
  meter.ConstructType();
  meter << 2.0;
  meter.Call();
  acc.GetKsMethod(meter, "Add", 1, 0);
  for (double v : {1.5, 2.0}) {
    meter << v;
    meter.Call();
  }
  acc.GetKsMethod(meter, "Measure", 0, 0);
  meter.Call();
  double total = 0;
  meter >> total;
  std::printf("Accumulator scale 2, add 1.5 and 2 -> Measure %g (instance %s)\n", total,
              meter.instance().c_str());
  meter.Release();
  std::printf("instance released\n");
}

void Run(const char* host, int port) {
  KsInstClient dsp("dsp.dll", "Dsp", host, port);
  std::printf("found type %s in dsp.dll on %s:%d\n", dsp.type()->Name().c_str(), host, port);
  RunGain(dsp);
  RunFir(dsp);
  RunAccumulator(host, port);
}

}  // namespace

int main(int argc, char** argv) {
  bool inproc = false;
  std::string host = KsUtilities::hostName();
  int port = KsUtilities::portNum();
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help")) {
      Usage(stdout);
      return 0;
    } else if (!std::strcmp(argv[i], "--inproc")) {
      inproc = true;
    } else if (!std::strcmp(argv[i], "--host") && i + 1 < argc) {
      host = argv[++i];
    } else if (!std::strcmp(argv[i], "--port") && i + 1 < argc) {
      char* end = nullptr;
      long p = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || p < 1 || p > 65535) {
        std::fprintf(stderr, "ksinst_sample: bad port '%s'\n", argv[i]);
        return 2;
      }
      port = static_cast<int>(p);
    } else {
      std::fprintf(stderr, "ksinst_sample: unknown argument '%s' (see --help)\n", argv[i]);
      return 2;
    }
  }
  try {
    if (inproc) {
      InprocDsp server("inproc", 4790);
      Run("inproc", 4790);
    } else {
      Run(host.c_str(), port);
    }
  } catch (const std::string& e) {
    std::fprintf(stderr, "ksinst_sample: %s\n", e.c_str());
    return 1;
  } catch (const char* e) {
    std::fprintf(stderr, "ksinst_sample: %s\n", e);
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ksinst_sample: %s\n", e.what());
    return 1;
  }
  return 0;
}
