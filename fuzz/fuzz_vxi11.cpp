// A VXI-11 connection's byte stream as instsim's server and halvod's client
// read it: record marking into records (capped), each record's ONC RPC
// header as a call and as a reply, and the rest as every procedure's
// arguments and results. What must hold: no record over the cap, nothing
// read past the input, and whatever decodes encodes to bytes that decode to
// the same bytes again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "vxi11/messages.h"
#include "vxi11/portmap.h"
#include "vxi11/record.h"
#include "vxi11/rpc.h"

namespace {

using namespace vxi11;

constexpr size_t kCap = 1 << 16;

template <class T>
std::string Bytes(const T& value) {
  XdrWriter w;
  value.Encode(w);
  return w.Take();
}

// Decodes `body` as T; what decodes must survive a round trip unchanged.
template <class T>
void RoundTrip(std::string_view body) {
  XdrReader r(body);
  T value;
  if (!value.Decode(r)) return;
  FUZZ_CHECK(r.ok());
  const std::string once = Bytes(value);
  FUZZ_CHECK(once.size() % 4 == 0);
  XdrReader again(once);
  T back;
  FUZZ_CHECK(back.Decode(again) && again.AtEnd());
  FUZZ_CHECK(Bytes(back) == once);
}

void Body(std::string_view body) {
  RoundTrip<CreateLinkParms>(body);
  RoundTrip<CreateLinkResp>(body);
  RoundTrip<DeviceWriteParms>(body);
  RoundTrip<DeviceWriteResp>(body);
  RoundTrip<DeviceReadParms>(body);
  RoundTrip<DeviceReadResp>(body);
  RoundTrip<DeviceReadStbResp>(body);
  RoundTrip<DeviceGenericParms>(body);
  RoundTrip<DeviceLockParms>(body);
  RoundTrip<DeviceLinkParms>(body);
  RoundTrip<DeviceError>(body);
  RoundTrip<DeviceEnableSrqParms>(body);
  RoundTrip<DeviceDocmdParms>(body);
  RoundTrip<DeviceDocmdResp>(body);
  RoundTrip<DeviceRemoteFunc>(body);
  RoundTrip<DeviceSrqParms>(body);
  RoundTrip<Mapping>(body);
  RoundTrip<MappingList>(body);
}

void Record(const std::string& record) {
  FUZZ_CHECK(record.size() <= kCap);
  {
    XdrReader r(record);
    CallHeader call;
    if (call.Decode(r)) {
      FUZZ_CHECK(call.credential.body.size() <= kMaxAuthBody);
      Body(r.Rest());
      XdrWriter w;
      call.Encode(w);
      XdrReader again(w.bytes());
      CallHeader back;
      FUZZ_CHECK(back.Decode(again) && again.AtEnd() && back.xid == call.xid);
    }
  }
  XdrReader r(record);
  ReplyHeader reply;
  if (reply.Decode(r)) {
    FUZZ_CHECK(!reply.Describe().empty());
    Body(r.Rest());
    const std::string once = EncodeReply(reply, Void{});
    XdrReader again(once);
    ReplyHeader back;
    FUZZ_CHECK(back.Decode(again) && again.AtEnd());
    FUZZ_CHECK(EncodeReply(back, Void{}) == once);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The stream in two pieces (where the first byte says), as reads cut it.
  const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  RecordAssembler assembler(kCap);
  std::string record;
  for (const std::string_view piece : {input.substr(0, cut), input.substr(cut)}) {
    if (!assembler.Feed(piece)) break;
    while (assembler.Next(&record)) Record(record);
  }
  // The input as one bare record too (a UDP datagram).
  Record(std::string(input.substr(0, kCap)));
  return 0;
}
