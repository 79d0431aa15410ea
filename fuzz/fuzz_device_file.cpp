// instsim's device file and the device it describes. The input up to the
// first NUL is the device file; after it, command lines (one a line, at most
// 64) handled by a Device made from the file, as a connection hands them on.
// Traces are cut to 4096 points (their point counts and the properties
// they take them from) so that an input costs milliseconds, not the
// ten million points a file may ask for.
// What must hold: a refused file is refused with one line
// "fuzz.yaml:LINE: reason"; an accepted one makes a device that handles
// every line without crashing, answers "*IDN?" with its identity unless a
// dialogue says otherwise, and waits no longer than a file may say.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "instsim/device.h"
#include "instsim/device_file.h"

namespace {

constexpr char kName[] = "fuzz.yaml";
constexpr double kMaxPoints = 4096;
constexpr size_t kMaxLines = 64;

void CheckRefusal(const std::string& why) {
  const std::string prefix = std::string(kName) + ":";
  FUZZ_CHECK(why.compare(0, prefix.size(), prefix) == 0);
  size_t k = prefix.size();
  while (k < why.size() && why[k] >= '0' && why[k] <= '9') ++k;
  FUZZ_CHECK(k > prefix.size() && why.compare(k, 2, ": ") == 0);
  FUZZ_CHECK(why.find('\n') == std::string::npos);
}

void Bound(instsim::DeviceModel& model) {
  for (instsim::TraceModel& t : model.traces) {
    t.points.constant = std::min(t.points.constant, kMaxPoints);
    if (t.points.property >= 0) {
      instsim::PropertyModel& p = model.properties[static_cast<size_t>(t.points.property)];
      p.max = std::min(p.max.value_or(kMaxPoints), kMaxPoints);
      p.default_number = std::min(p.default_number, kMaxPoints);
      for (double& v : p.valid) v = std::min(v, kMaxPoints);
    }
  }
}

bool IdentityOverridden(const instsim::DeviceModel& model) {
  for (const instsim::DialogueModel& d : model.dialogues) {
    if (instsim::MatchHeader(d.header, "*IDN?")) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view file = input.substr(0, nul);
  std::string_view lines = nul == std::string_view::npos ? "" : input.substr(nul + 1);
  instsim::DeviceModel model;
  try {
    model = instsim::ParseDeviceFile(file, kName);
  } catch (const std::string& why) {
    CheckRefusal(why);
    return 0;
  }
  FUZZ_CHECK(model.file == kName);
  FUZZ_CHECK(!model.read_termination.empty() && !model.write_termination.empty());
  for (const instsim::TraceModel& t : model.traces) {
    FUZZ_CHECK(t.points.property < static_cast<int>(model.properties.size()));
    FUZZ_CHECK(t.binary_property < static_cast<int>(model.properties.size()));
  }
  Bound(model);
  const bool custom_identity = IdentityOverridden(model);
  instsim::Device device(model);
  for (size_t n = 0; n < kMaxLines && !lines.empty(); ++n) {
    const size_t end = lines.find('\n');
    const instsim::Response r = device.Handle(lines.substr(0, end));
    FUZZ_CHECK(r.delay <= std::chrono::milliseconds(600000));
    FUZZ_CHECK(r.has_reply || r.bytes.empty());
    lines = end == std::string_view::npos ? "" : lines.substr(end + 1);
  }
  if (!custom_identity) {
    const instsim::Response id = device.Handle("*IDN?");
    FUZZ_CHECK(id.has_reply && id.bytes == device.model().identity);
  }
  return 0;
}
