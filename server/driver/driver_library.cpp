// HostedLibrary over a driver file: catalog entries from the model, calls
// turned into instrument exchanges.
#include "server/driver/driver_library.h"

#include <mutex>
#include <unordered_map>

#include "halvo/wire/detail_lines.h"
#include "server/driver/driver_file.h"
#include "server/driver/instrument_session.h"
#include "server/driver/reply_parse.h"
#include "server/driver/scpi_format.h"
#include "server/instance_table.h"
#include "server/native/native_coerce.h"

namespace halvod {

namespace {

using driver::ArgDef;
using driver::DriverFile;
using driver::MethodDef;
using driver::MethodKind;
using driver::TypeDef;
using driver::ValueType;

// Bounds the seconds given for an open timeout, a lock timeout and a lock lease; 3600 s become
// 3,600,000 ms, far inside long long. The messages of those three checks spell out 3600 as text,
// so they have to change together with this value.
constexpr double kMaxTimeoutSeconds = 3600.0;

// Driver arguments and results are catalogued as kind 2, as the native
// host's are: the client then sends complex elements as pairs and receives
// array results as native buffers (a long trace is never turned into texts).
halvo::ArgSpec SpecOf(const std::string& name, ValueType type, bool input_only,
                      const std::string& unit) {
  halvo::ArgSpec a;
  a.name = name;
  a.unit = unit;  // shown by clients beside the value ("V")
  a.type_name = driver::TypeName(type);
  a.is_array = driver::IsArray(type);
  a.kind = 2;
  a.variant = 0;
  a.input_only = input_only;
  return a;
}

// Arguments are listed among the results as input-only (as a native
// method's in-parameters are), followed by what the reply gives.
halvo::MethodSpec EntryOf(const MethodDef& m) {
  // The order of the results is a contract with Invoke: slot k belongs to argument k, and what the
  // reply gives starts at slot arguments.size(). A query with one argument f and one result z has
  // results {f input-only, z}, so z is slot 1.
  halvo::MethodSpec e;
  e.name = m.name;
  for (const ArgDef& a : m.arguments) {
    e.arguments.push_back(SpecOf(a.name, a.type, false, a.unit));
    e.results.push_back(SpecOf(a.name, a.type, true, a.unit));
  }
  for (const driver::ResultDef& r : m.results) {
    e.results.push_back(SpecOf(r.name, r.type, false, r.unit));
  }
  return e;
}

// The type index ties a handle to the type it was created for: the table lookups compare it, so a
// handle given with another type's name finds nothing. The session is null before a successful
// open and after a close.
struct Instance {
  size_t type = 0;
  std::unique_ptr<driver::InstrumentSession> session;
};

// The returned reference points into the caller's vector and lives as long as that does. A null
// pointer and an empty vector both give "has no value"; two values give "expects one value, got
// 2". The text names the argument but not the method, which callers put in front.
const halvo::Value& OneValue(const std::vector<halvo::Value>* in, const std::string& name) {
  if (in == nullptr || in->size() != 1) {
    throw "argument " + name +
        (in == nullptr || in->empty() ? std::string(" has no value")
                                      : " expects one value, got " + std::to_string(in->size()));
  }
  return in->front();
}

// The constructor turns the parsed file into catalogue entries once; TypeNames and Methods then
// only read. CreateInstance adds an empty Instance, an open method run through Invoke gives it a
// session, and later calls use that session under the instance's lease. After construction only
// instances_ changes, so the file, index and entries are read without a lock.
class DriverLibrary : public HostedLibrary {
 public:
  DriverLibrary(std::string label, DriverFile file, std::shared_ptr<const DriverSettings> settings)
      : label_(std::move(label)), file_(std::move(file)), settings_(std::move(settings)) {
    // Reads file_, not the parameter, which has been moved from. entries_ grows in step with
    // file_.types, so one type index serves the file, the catalogue and Instance::type.
    for (size_t t = 0; t < file_.types.size(); ++t) {
      type_index_[file_.types[t].name] = t;
      std::vector<halvo::MethodSpec> entries;
      for (const MethodDef& m : file_.types[t].methods) entries.push_back(EntryOf(m));
      entries_.push_back(std::move(entries));
    }
  }

  // The body runs before members are destroyed, so the table is cleared while the file and the
  // settings still exist.
  ~DriverLibrary() override { instances_.Clear(); }

  std::vector<std::string> TypeNames() const override {
    std::vector<std::string> names;
    for (const TypeDef& t : file_.types) names.push_back(t.name);
    return names;
  }

  std::vector<halvo::MethodSpec> Methods(const std::string& type) const override {
    auto it = type_index_.find(type);
    // An unknown type gives an empty list here, whereas CreateInstance and Invoke throw for it
    // through FindType.
    if (it == type_index_.end()) return {};
    return entries_[it->second];
  }

  std::string CreateInstance(const std::string& type) override {
    auto inst = std::make_shared<Instance>();
    // Throws for an unknown type before anything enters the table. No connection is made here; the
    // session stays null until an open method runs.
    inst->type = FindType(type);
    return instances_.Add(type, std::move(inst));
  }

  void ReleaseInstance(const std::string& type, const std::string& handle) override {
    auto t = type_index_.find(type);
    // Releasing under an unknown type name does nothing and reports nothing.
    if (t == type_index_.end()) return;
    // A call still running keeps it; the last owner closes the session.
    instances_.Take(handle, [&](const Instance& i) { return i.type == t->second; });
  }

  // Checks run from cheap to specific: type, method number, handle, instance, argument count. Only
  // then are the results laid out and the method run. Failures leave as std::string.
  void Invoke(const std::string& type, uint32_t method_index, const std::string& handle,
              const std::vector<const std::vector<halvo::Value>*>& args,
              std::vector<halvo::ResultValue>& results) override {
    const size_t t = FindType(type);
    const TypeDef& tdef = file_.types[t];
    if (method_index >= tdef.methods.size()) {
      throw std::string("Type " + type + " has no method number " + std::to_string(method_index));
    }
    const MethodDef& m = tdef.methods[method_index];
    auto head = [&] { return "Method " + m.name + " of type " + type; };
    if (handle.empty()) {
      throw halvo::wire::JoinDetail(head() + " needs an instance",
                                    "construct one (it holds the instrument session)");
    }
    // Held for the call: calls on one instance never overlap.
    const InstanceTable<Instance>::Lease inst =
        instances_.Lock(handle, [t](const Instance& i) { return i.type == t; });
    if (!inst) {
      throw halvo::wire::JoinDetail(head() + ": no instance " + handle,
                                    "it was released or never created");
    }
    if (args.size() != m.arguments.size()) {
      throw head() + " takes " + std::to_string(m.arguments.size()) + " arguments, got " +
          std::to_string(args.size());
    }

    // Sized from the catalogue entry, so arguments and reply values both have a slot. The argument
    // slots get only their array flag and stay without a value; decoding writes from slot first
    // on.
    results.assign(entries_[t][method_index].results.size(), halvo::ResultValue());
    const size_t first = m.arguments.size();
    for (size_t k = 0; k < first; ++k) results[k].is_array = driver::IsArray(m.arguments[k].type);

    // Open, close and the device operations finish inside this switch; write, query and read break
    // out to the message exchange below. A kind without a case of its own goes to
    // InstrumentOperation.
    switch (m.kind) {
      case MethodKind::kOpen:
        Open(tdef, m, args, *inst, head);
        return;
      case MethodKind::kClose:
        // Resetting an empty pointer is harmless, so closing twice is no error. The instance
        // itself stays and can be opened again.
        inst->session.reset();
        return;
      case MethodKind::kWrite:
      case MethodKind::kQuery:
      case MethodKind::kRead:
        break;
      default:
        InstrumentOperation(m, args, *inst, results, first, head);
        return;
    }
    if (!inst->session) NotOpen(head, type);
    // All texts are formatted before the first one is queued, so an argument refused in the main
    // command also keeps the setup commands from being sent.
    std::vector<std::string> setup;
    std::string command;
    try {
      for (const driver::CommandTemplate& s : m.setup) {
        setup.push_back(driver::FormatCommand(s, m.arguments, args));
      }
      if (m.kind != MethodKind::kRead)
        command = driver::FormatCommand(m.command, m.arguments, args);
    } catch (const std::string& why) {
      throw head() + ": " + why;
    }
    // What messages call the reply's command; a read sends none.
    const std::string asked = m.kind == MethodKind::kRead ? "(read by " + m.name + ")" : command;

    driver::InstrumentSession& s = *inst->session;
    // The method's own setting wins in both directions: false switches the check off in a checking
    // session, true switches it on in one that does not check.
    const bool check = m.check_errors.value_or(s.options().check_errors);
    const bool block = driver::WantsBlock(m.results);
    // Zero stands for a method without a timeout of its own; the session's timeout then applies.
    const std::chrono::milliseconds timeout = m.timeout.value_or(std::chrono::milliseconds(0));
    std::string reply;
    // A checked exchange locks the device (where the transport has a lock)
    // so that another program's errors cannot land between the command and
    // its error query. A read keeps what arrived unasked: it is the reply.
    auto exchange = [&](const std::function<void()>& fn) {
      if (m.kind == MethodKind::kRead) {
        s.Exchange(fn, true);
      } else if (check) {
        s.LockedExchange(fn);
      } else {
        s.Exchange(fn);
      }
    };
    // Setup, command, reply and error query form one exchange, so sessions sharing the instrument
    // cannot get in between. Stale errors are also discarded when only the session checks and this
    // method has the check switched off.
    exchange([&] {
      // A read's reply may be waiting already: an error query now would take it.
      if ((check || s.options().check_errors) && m.kind != MethodKind::kRead) {
        s.DiscardStaleErrors();
      }
      // With checks on, a setup command is sent and its errors are read before the next one is
      // queued, so a failing setup stops the call before the main command. Without checks the
      // setup goes out together with the command.
      for (const std::string& c : setup) {
        s.Queue(c);
        if (check) {
          s.Flush();
          s.CheckErrors(m.name);
        }
      }
      if (m.kind != MethodKind::kRead) s.Queue(command);
      // A write ends once its text is sent, unless wait_complete makes it wait for the instrument
      // to finish. The other kinds need no Flush here: reading the reply sends what is queued.
      if (m.kind == MethodKind::kWrite) {
        s.Flush();
        if (m.wait_complete) s.WaitForOperationComplete(timeout);
      } else {
        reply = block ? s.ReadBlock(asked, timeout) : s.ReadLine(asked, timeout);
      }
      // Comes after the reply has been read; asked earlier, the error query's answer would mix
      // with the reply still on its way.
      if (check) s.CheckErrors(m.name);
    });
    // A write has only input-only slots, so there is nothing to decode.
    if (m.kind == MethodKind::kWrite) return;
    try {
      // The exchange is over by now, so decoding a long trace does not hold up other sessions of
      // the instrument. A block reply fills exactly one result, a text reply may fill several.
      if (block) {
        driver::DecodeBlock(m.results[0], reply, results[first]);
      } else {
        driver::ParseTextReply(m.results, reply, results, first);
      }
    } catch (const std::string& why) {
      // Parsing may have filled some slots before it failed: in "1.25,OFF,3" the first value is
      // good and the second is not. Resetting them keeps a failed call from leaving half a result.
      for (size_t k = first; k < results.size(); ++k) results[k] = halvo::ResultValue();
      // A reply that cannot be this command's may be a stray line that came
      // late; the true answer may still be on its way.
      s.Drop("the reply to \"" + asked + "\" could not be read");
      throw "Instrument " + s.options().resource + ": cannot read the reply to \"" + asked +
          "\": " + why;
    }
  }

 private:
  // Takes the callable, not a finished text, so the method's name is put together only on failure.
  // Being noreturn, it lets callers use the session right after the null test.
  template <typename Head>
  [[noreturn]] static void NotOpen(const Head& head, const std::string& type) {
    throw halvo::wire::JoinDetail(head() + ": the instrument session is not open",
                                  "call an open method of " + type + " first");
  }

  // Status byte, service request, trigger, clear, remote, local, lock, unlock.
  template <typename Head>
  void InstrumentOperation(const MethodDef& m,
                           const std::vector<const std::vector<halvo::Value>*>& args,
                           Instance& inst, std::vector<halvo::ResultValue>& results, size_t first,
                           const Head& head) {
    if (!inst.session) NotOpen(head, file_.types[inst.type].name);
    driver::InstrumentSession& s = *inst.session;
    switch (m.kind) {
      case MethodKind::kStatusByte: {
        // The number takes the way of a text reply, so the result's declared type is applied as
        // for a query: a status byte of 80 is parsed from "80".
        uint8_t stb = 0;
        s.Exchange([&] { stb = s.ReadStatusByte(); });
        driver::ParseTextReply(m.results, std::to_string(stb), results, first);
        return;
      }
      case MethodKind::kWaitServiceRequest:
        s.Exchange([&] { s.WaitForServiceRequest(m.wait); });
        return;
      case MethodKind::kTrigger:
        s.Exchange([&] { s.Device(driver::DeviceOp::kTrigger); });
        return;
      case MethodKind::kClear:
        s.Exchange([&] { s.Device(driver::DeviceOp::kClear); });
        return;
      case MethodKind::kRemote:
        s.Exchange([&] { s.Device(driver::DeviceOp::kRemote); });
        return;
      case MethodKind::kLocal:
        s.Exchange([&] { s.Device(driver::DeviceOp::kLocal); });
        return;
      case MethodKind::kLock: {
        double seconds = 0;
        if (!m.arguments.empty()) {
          try {
            seconds = native::ToDouble(OneValue(args[0], m.arguments[0].name));
            // Written as a negated range test so that NaN, which fails both comparisons, is
            // refused as well.
            if (!(seconds >= 0 && seconds <= kMaxTimeoutSeconds)) {
              throw std::string("a lease must be from 0 to 3600 seconds (0: until unlocked)");
            }
          } catch (const std::string& why) {
            throw head() + ": argument " + m.arguments[0].name + ": " + why;
          }
        }
        s.Lock(std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5)));
        return;
      }
      case MethodKind::kUnlock:
        s.Unlock();
        return;
      default:
        return;
    }
  }

  // Collects the options from the server's settings and the driver file, lets the call's arguments
  // override them, and touches the instance only at the end. A refused argument or an unknown
  // resource therefore leaves an already open session as it was.
  template <typename Head>
  void Open(const TypeDef& tdef, const MethodDef& m,
            const std::vector<const std::vector<halvo::Value>*>& args, Instance& inst,
            const Head& head) {
    driver::SessionOptions o;
    o.timeout = tdef.session.timeout.value_or(settings_->default_timeout);
    o.write_termination = tdef.session.write_termination;
    o.read_termination = tdef.session.read_termination;
    o.check_errors = tdef.session.check_errors;
    o.error_query = tdef.session.error_query;
    o.max_reply_bytes = settings_->max_reply_bytes;
    o.max_error_entries = settings_->max_error_entries;
    o.exclusive = tdef.session.exclusive;
    o.lock_timeout = tdef.session.lock_timeout;
    // Serial lines: the driver file's settings, then the alias's, then the
    // open call's.
    std::vector<std::pair<std::string, std::string>> serial;
    try {
      // The first argument is the resource whatever its name; the loop below starts at 1 and goes
      // by the setting names.
      o.resource = native::ToText(OneValue(args[0], m.arguments[0].name));
      for (size_t k = 1; k < m.arguments.size(); ++k) {
        const ArgDef& a = m.arguments[k];
        // Stays outside the inner try: its message already names the argument and would get that
        // prefix twice.
        const halvo::Value& v = OneValue(args[k], a.name);
        try {
          if (a.setting == "timeout") {
            const double seconds = native::ToDouble(v);
            if (!(seconds > 0 && seconds <= kMaxTimeoutSeconds)) {
              throw std::string("a timeout must be above 0 and at most 3600 seconds");
            }
            // Rounds to whole milliseconds but never down to zero: 0.0001 s gives 0.1 + 0.5, cut
            // to 0, and is raised to 1 ms.
            o.timeout =
                std::max(std::chrono::milliseconds(1),
                         std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5)));
          } else if (a.setting == "check_errors") {
            o.check_errors = native::ToBool(v);
          } else if (a.setting == "write_termination") {
            o.write_termination = native::ToText(v);
            if (o.write_termination.empty() || o.write_termination.size() > 2) {
              throw std::string("a write termination is one or two characters");
            }
          } else if (a.setting == "read_termination") {
            const std::string term = native::ToText(v);
            if (term.size() != 1) throw std::string("a read termination is one character");
            o.read_termination = term[0];
          } else if (a.setting == "exclusive") {
            o.exclusive = native::ToBool(v);
          } else if (a.setting == "lock_timeout") {
            const double seconds = native::ToDouble(v);
            if (!(seconds >= 0 && seconds <= kMaxTimeoutSeconds)) {
              throw std::string("a lock timeout must be from 0 to 3600 seconds");
            }
            o.lock_timeout =
                std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
          } else if (a.setting == "stop_bits") {
            const double bits = native::ToDouble(v);
            // 1.5 needs its own text, as the conversion to int would make it "1"; 2.0 becomes "2".
            serial.emplace_back(a.setting,
                                bits == 1.5 ? "1.5" : std::to_string(static_cast<int>(bits)));
            // A scratch object: trying the value at once reports a refused one under this
            // argument's name. The real line settings are put together further down, and only for
            // a serial endpoint.
            driver::SerialSettings check;
            driver::SetSerialSetting(&check, a.setting, serial.back().second);
          } else if (a.setting == "baud" || a.setting == "data_bits") {
            serial.emplace_back(a.setting, std::to_string(native::ToInt32(v)));
            driver::SerialSettings check;
            driver::SetSerialSetting(&check, a.setting, serial.back().second);
          } else if (a.setting == "parity" || a.setting == "flow_control") {
            serial.emplace_back(a.setting, native::ToText(v));
            driver::SerialSettings check;
            driver::SetSerialSetting(&check, a.setting, serial.back().second);
          }
        } catch (const std::string& why) {
          throw "argument " + a.name + ": " + why;
        }
      }
    } catch (const std::string& why) {
      throw head() + ": " + why;
    }
    // Outside the try above, so an unknown resource is reported without the method's name in
    // front.
    o.endpoint = driver::ResolveResource(o.resource, settings_->aliases);
    if (o.endpoint.kind == driver::TransportKind::kSerial) {
      driver::SerialSettings line;
      using Given = const std::vector<std::pair<std::string, std::string>>*;
      // The last list to name a key wins: 9600 baud in the file, 19200 in the alias and 115200 in
      // the call open the line at 115200. Keys a later list leaves out keep their earlier value.
      for (Given given :
           {Given(&tdef.session.serial), Given(&o.endpoint.serial_given), Given(&serial)}) {
        for (const auto& [key, value] : *given) driver::SetSerialSetting(&line, key, value);
      }
      o.endpoint.serial = line;
    }
    // A session opened again lets go of the old connection first.
    inst.session.reset();
    // If the new session cannot be made, the old one is already gone and the instance is left
    // without a session.
    inst.session = std::make_unique<driver::InstrumentSession>(std::move(o));
  }

  size_t FindType(const std::string& type) const {
    auto it = type_index_.find(type);
    if (it == type_index_.end()) {
      throw std::string("Type " + type + " not found in driver " + label_);
    }
    return it->second;
  }

  const std::string label_;
  const DriverFile file_;
  const std::shared_ptr<const DriverSettings> settings_;
  std::unordered_map<std::string, size_t> type_index_;
  // The inner index is the method number Invoke receives, so entries must stay in the order of the
  // file's methods.
  std::vector<std::vector<halvo::MethodSpec>> entries_;  // by type index

  InstanceTable<Instance> instances_;
};

}  // namespace

std::unique_ptr<HostedLibrary> LoadDriverText(const std::string& label, const std::string& text,
                                              std::shared_ptr<const DriverSettings> settings) {
  // A null pointer is replaced by default settings, since the library reads them without testing.
  // Parse errors are thrown before a library exists.
  if (!settings) settings = std::make_shared<DriverSettings>();
  return std::make_unique<DriverLibrary>(label, driver::ParseDriverFile(label, text),
                                         std::move(settings));
}

std::unique_ptr<HostedLibrary> LoadDriverLibrary(const std::string& resolved_path,
                                                 std::shared_ptr<const DriverSettings> settings) {
  if (!settings) settings = std::make_shared<DriverSettings>();
  return std::make_unique<DriverLibrary>(resolved_path, driver::ReadDriverFile(resolved_path),
                                         std::move(settings));
}

}  // namespace halvod
