// A sample simulator component: drives methods of a DSP library and an
// accumulator instrument through KsInstClient and KsMethodInterface, with
// scalars, a port, parameters, a typed Array and an object instance; with
// --instrument it also reads a multimeter and a spectrum analyser trace
// through instrument drivers.
//
//   ksinst_sample --inproc                 against a scripted in-process server
//   ksinst_sample [--host H] [--port N]    against a running halvod
//   ksinst_sample --instrument [--resource RES] [--analyser RES] ...
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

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
               "usage: ksinst_sample [--inproc | --host HOST --port PORT [--instrument ...]]\n"
               "  --inproc        run against a scripted in-process server\n"
               "  --host HOST     method server host (default %s)\n"
               "  --port PORT     method server port (default %d)\n"
               "  --instrument    also read a multimeter through dmm.drv and, with\n"
               "                  --analyser, a trace through specan.drv\n"
               "  --resource RES  the multimeter's resource (default %s; implies --instrument)\n"
               "  --analyser RES  the spectrum analyser's resource (implies --instrument)\n"
               "  --help          this text\n",
               KsUtilities::hostName().c_str(), KsUtilities::portNum(),
               KsUtilities::instRsrc().c_str());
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

// A reading of the multimeter at `resource`: one instrument session, opened
// on a new instance and closed by releasing it.
void RunMultimeter(const char* host, int port, const std::string& resource) {
  KsInstClient dmm("dmm.drv", "Dmm", host, port);
  KsMethodInterface meter;
  dmm.GetKsMethod(meter, "Open", 1, 0);
  meter.ConstructType();
  meter << resource.c_str();
  meter.Call();
  std::string id;
  dmm.GetKsMethod(meter, "Identify", 0, 0);
  meter.Call();
  meter >> id;
  dmm.GetKsMethod(meter, "SetRange", 1, 0);
  meter << 10.0;
  meter.Call();
  double volts = 0;
  dmm.GetKsMethod(meter, "MeasureDcVolts", 0, 0);
  meter.Call();
  meter >> volts;
  std::printf("multimeter %s at %s\n", id.c_str(), resource.c_str());
  std::printf("MeasureDcVolts (range 10 V) -> %.5f V\n", volts);
  meter.Release();
}

// `trace` as a plot of `rows` rows and at most `columns` columns: each column
// shows the mean of its share of the points, the top row the maximum.
void Plot(const std::vector<double>& trace, double lo, double hi, int rows, int columns) {
  const size_t n = trace.size();
  const size_t cols = std::min(n, static_cast<size_t>(columns));
  std::vector<std::string> grid(rows, std::string(cols, ' '));
  for (size_t c = 0; c < cols; ++c) {
    const size_t from = c * n / cols, to = std::max(from + 1, (c + 1) * n / cols);
    double sum = 0;
    for (size_t k = from; k < to; ++k) sum += trace[k];
    const double v = sum / static_cast<double>(to - from);
    const double share = hi > lo ? (hi - v) / (hi - lo) : 0.5;
    const int row = std::clamp(static_cast<int>(share * (rows - 1) + 0.5), 0, rows - 1);
    grid[row][c] = '*';
  }
  for (int r = 0; r < rows; ++r) {
    char label[16] = "";
    if (r == 0) std::snprintf(label, sizeof label, "%.1f", hi);
    if (r == rows - 1) std::snprintf(label, sizeof label, "%.1f", lo);
    std::string& line = grid[r];
    line.erase(line.find_last_not_of(' ') + 1);
    std::printf("%8s |%s\n", label, line.c_str());
  }
}

// A trace of the spectrum analyser at `resource`, as a binary block, shown
// as a summary and a small plot.
void RunAnalyser(const char* host, int port, const std::string& resource) {
  KsInstClient sa("specan.drv", "SpectrumAnalyzer", host, port);
  KsMethodInterface analyser;
  sa.GetKsMethod(analyser, "Open", 1, 0);
  analyser.ConstructType();
  analyser << resource.c_str();
  analyser.Call();
  sa.GetKsMethod(analyser, "SetPoints", 1, 0);
  analyser << 1001;
  analyser.Call();
  Array trace;
  sa.GetKsMethod(analyser, "ReadTrace", 0, 0);
  analyser.Call();
  analyser >> trace;
  std::vector<double> values(static_cast<size_t>(trace.getSize()));
  for (int k = 0; k < trace.getSize(); ++k) values[k] = trace.getDoubleElement(k);
  trace.free();
  double freq = 0, level = 0;
  sa.GetKsMethod(analyser, "PeakMarker", 0, 0);
  analyser.Call();
  analyser >> freq >> level;
  analyser.Release();

  std::printf("spectrum analyser trace at %s: %zu points", resource.c_str(), values.size());
  if (values.empty()) {
    std::printf("\n");
    return;
  }
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  double sum = 0;
  for (double v : values) sum += v;
  std::printf(", min %.2f, max %.2f, mean %.2f\n", *lo, *hi,
              sum / static_cast<double>(values.size()));
  Plot(values, *lo, *hi, 8, 60);
  std::printf("peak marker %g Hz, %g dB\n", freq, level);
}

struct Instruments {
  bool enabled = false;
  std::string meter = KsUtilities::instRsrc();
  std::string analyser;  // empty: no trace
};

void Run(const char* host, int port, const Instruments& instruments) {
  KsInstClient dsp("dsp.dll", "Dsp", host, port);
  std::printf("found type %s in dsp.dll on %s:%d\n", dsp.type()->Name().c_str(), host, port);
  RunGain(dsp);
  RunFir(dsp);
  RunAccumulator(host, port);
  if (!instruments.enabled) return;
  RunMultimeter(host, port, instruments.meter);
  if (!instruments.analyser.empty()) RunAnalyser(host, port, instruments.analyser);
}

}  // namespace

int main(int argc, char** argv) {
  bool inproc = false;
  std::string host = KsUtilities::hostName();
  int port = KsUtilities::portNum();
  Instruments instruments;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help")) {
      Usage(stdout);
      return 0;
    } else if (!std::strcmp(argv[i], "--inproc")) {
      inproc = true;
    } else if (!std::strcmp(argv[i], "--instrument")) {
      instruments.enabled = true;
    } else if (!std::strcmp(argv[i], "--resource") && i + 1 < argc) {
      instruments.enabled = true;
      instruments.meter = argv[++i];
    } else if (!std::strcmp(argv[i], "--analyser") && i + 1 < argc) {
      instruments.enabled = true;
      instruments.analyser = argv[++i];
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
  if (inproc && instruments.enabled) {
    std::fprintf(stderr, "ksinst_sample: the instruments need a running halvod, not --inproc\n");
    return 2;
  }
  try {
    if (inproc) {
      InprocDsp server("inproc", 4790);
      Run("inproc", 4790, instruments);
    } else {
      Run(host.c_str(), port, instruments);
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
