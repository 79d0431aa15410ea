// A driver file's text, cut at the first NUL, read as halvod reads one:
// ParseDriverFile for the model, then LoadDriverText for the hosted library.
// What must hold: a refused file is refused with a std::string, one line,
// whose every "****"-separated problem reads "fuzz.drv:LINE: reason"; an accepted one is catalogued
// as its model says (types in order, one entry per method, arguments listed among the results), and
// every write, query and setup command can be formatted for ordinary argument values into one line
// (a block argument's bytes aside), or refused with a std::string; free text that would end the
// command (";") is always refused; a value above an argument's maximum is refused unless clamped.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "server/driver/driver_file.h"
#include "server/driver/driver_library.h"
#include "server/driver/scpi_format.h"

namespace driver = halvod::driver;

namespace {

constexpr char kLabel[] = "fuzz.drv";

// Each "****"-joined line names the file and a line number, or (the last
// one when there are many) the file alone.
void CheckProblems(const std::string& all) {
  FUZZ_CHECK(!all.empty());
  FUZZ_CHECK(all.find('\n') == std::string::npos);
  size_t begin = 0;
  for (;;) {
    const size_t end = all.find("****", begin);
    const std::string line = all.substr(begin, end == std::string::npos ? end : end - begin);
    FUZZ_CHECK(line.compare(0, sizeof(kLabel), std::string(kLabel) + ":") == 0);
    const size_t digits = sizeof(kLabel);
    size_t k = digits;
    while (k < line.size() && line[k] >= '0' && line[k] <= '9') ++k;
    FUZZ_CHECK(k > digits || line.compare(digits, 1, " ") == 0);
    if (end == std::string::npos) break;
    begin = end + 4;
  }
}

// Values a component would pass for an argument of this type.
std::vector<halvo::Value> ValuesFor(const driver::ArgDef& a) {
  switch (a.type) {
    case driver::ValueType::kDouble:
      return {halvo::Value::Double(-1.5e-3)};
    case driver::ValueType::kInt32:
      return {halvo::Value::Int(-42)};
    case driver::ValueType::kBool:
      return {halvo::Value::Bool(true)};
    case driver::ValueType::kByte:
      return {halvo::Value::Byte(200)};
    case driver::ValueType::kComplex:
      return {halvo::Value::Complex(1.0, -2.0)};
    case driver::ValueType::kString:
      return {halvo::Value::Text(a.values.empty() ? "say \"hi\"" : a.values.back())};
    case driver::ValueType::kDoubleArray:
      return {halvo::Value::Double(0.25), halvo::Value::Double(1e300)};
    case driver::ValueType::kInt32Array:
      return {halvo::Value::Int(1), halvo::Value::Int(-2147483647 - 1)};
    case driver::ValueType::kByteArray:
      return {halvo::Value::Byte(0), halvo::Value::Byte(255)};
  }
  return {};
}

bool FreeText(const driver::ArgDef& a, const std::string& format) {
  return a.type == driver::ValueType::kString && a.values.empty() && a.map.empty() && format != "q";
}

void CheckCommand(const driver::CommandTemplate& t, const std::vector<driver::ArgDef>& args,
                  const std::vector<const std::vector<halvo::Value>*>& values) {
  bool binary = false;
  for (const driver::CommandPiece& p : t.pieces) {
    binary = binary ||
             (p.arg >= 0 && args[static_cast<size_t>(p.arg)].form == driver::ArrayForm::kBlock);
  }
  try {
    const std::string line = driver::FormatCommand(t, args, values);
    FUZZ_CHECK(!line.empty());
    if (!binary) {
      for (char c : line) FUZZ_CHECK(c != '\n' && c != '\r' && c != '\0');
    }
  } catch (const std::string& why) {
    FUZZ_CHECK(!why.empty());
  }
  // Each argument alone made hostile (free text) or too large (a bounded
  // number): refused, or sent at its limit when clamped.
  for (const driver::CommandPiece& p : t.pieces) {
    if (p.arg < 0) continue;
    const driver::ArgDef& a = args[static_cast<size_t>(p.arg)];
    std::vector<halvo::Value> hostile;
    bool must_refuse = false;
    if (FreeText(a, p.format)) {
      hostile = {halvo::Value::Text("x;*RST")};
      must_refuse = true;
    } else if (a.type == driver::ValueType::kDouble && a.map.empty() && a.limits.max &&
               *a.limits.max < 1e300) {
      hostile = {halvo::Value::Double(1e300)};
      must_refuse = !a.limits.clamp;
    } else {
      continue;
    }
    std::vector<const std::vector<halvo::Value>*> changed = values;
    changed[static_cast<size_t>(p.arg)] = &hostile;
    bool refused = false;
    try {
      const std::string line = driver::FormatCommand(t, args, changed);
      FUZZ_CHECK(line.find("1e+300") == std::string::npos);
    } catch (const std::string& why) {
      FUZZ_CHECK(!why.empty());
      refused = true;
    }
    FUZZ_CHECK(refused || !must_refuse);
  }
}

void CheckModel(const driver::DriverFile& file) {
  FUZZ_CHECK(!file.types.empty());
  for (const driver::TypeDef& t : file.types) {
    FUZZ_CHECK(!t.methods.empty());
    for (const driver::MethodDef& m : t.methods) {
      std::vector<std::vector<halvo::Value>> values;
      for (const driver::ArgDef& a : m.arguments) values.push_back(ValuesFor(a));
      std::vector<const std::vector<halvo::Value>*> refs;
      for (const auto& v : values) refs.push_back(&v);
      for (const driver::CommandPiece& p : m.command.pieces) {
        FUZZ_CHECK(p.arg < static_cast<int>(m.arguments.size()));
      }
      if (m.kind == driver::MethodKind::kRead) FUZZ_CHECK(m.command.pieces.empty());
      if (m.kind == driver::MethodKind::kWrite || m.kind == driver::MethodKind::kQuery ||
          m.kind == driver::MethodKind::kRead) {
        if (m.kind != driver::MethodKind::kRead) CheckCommand(m.command, m.arguments, refs);
        for (const driver::CommandTemplate& s : m.setup) CheckCommand(s, m.arguments, refs);
      }
    }
  }
}

void CheckCatalog(const driver::DriverFile& file, const std::string& text) {
  static const auto settings = std::make_shared<const halvod::DriverSettings>();
  std::unique_ptr<halvod::HostedLibrary> lib = halvod::LoadDriverText(kLabel, text, settings);
  FUZZ_CHECK(lib != nullptr);
  const std::vector<std::string> names = lib->TypeNames();
  FUZZ_CHECK(names.size() == file.types.size());
  for (size_t t = 0; t < names.size(); ++t) {
    const driver::TypeDef& def = file.types[t];
    FUZZ_CHECK(names[t] == def.name);
    const std::vector<halvo::MethodSpec> entries = lib->Methods(names[t]);
    FUZZ_CHECK(entries.size() == def.methods.size());
    for (size_t m = 0; m < entries.size(); ++m) {
      const driver::MethodDef& md = def.methods[m];
      FUZZ_CHECK(entries[m].name == md.name);
      FUZZ_CHECK(entries[m].arguments.size() == md.arguments.size());
      FUZZ_CHECK(entries[m].results.size() == md.arguments.size() + md.results.size());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const std::string file(text, strnlen(text, size));
  driver::DriverFile model;
  try {
    model = driver::ParseDriverFile(kLabel, file);
  } catch (const std::string& problems) {
    CheckProblems(problems);
    return 0;
  }
  CheckModel(model);
  CheckCatalog(model, file);
  return 0;
}
