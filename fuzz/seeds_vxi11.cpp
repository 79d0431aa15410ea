// Streams of VXI-11 calls and replies as the codec writes them: a client's
// create_link, write and read in one stream (fragmented), the replies, a
// portmapper GETPORT and DUMP.
#include <string>
#include <vector>

#include "fuzz/seeds.h"
#include "vxi11/messages.h"
#include "vxi11/portmap.h"
#include "vxi11/record.h"
#include "vxi11/rpc.h"

namespace fuzz {
namespace {

using namespace vxi11;

template <class Args>
std::string Call(uint32_t xid, uint32_t program, uint32_t procedure, const Args& args) {
  // Returns the bare call message without record marks. Callers that need a TCP-style stream wrap
  // it in FrameRecord, while "getport" uses it as it is, the form an RPC call has in a UDP
  // datagram.
  CallHeader h;
  h.xid = xid;
  h.program = program;
  // The version follows from the program: the portmapper gets its own, and every other program,
  // the interrupt one included, gets the VXI-11 version.
  h.version = program == kPortmapProgram ? kPortmapVersion : kVxi11Version;
  h.procedure = procedure;
  return EncodeCall(h, args);
}

}  // namespace

std::vector<Seed> Vxi11Seeds() {
  // The three calls use xids 1, 2 and 3, and the accepted replies in "replies" carry 1 and 3, so
  // they answer the create_link and the read.
  const std::string link =
      Call(1, kCoreProgram, kCreateLink, CreateLinkParms{1, true, 100, "inst0"});
  const std::string write =
      Call(2, kCoreProgram, kDeviceWrite, DeviceWriteParms{1, 1000, 0, kFlagEnd, "*IDN?\n"});
  const std::string read =
      Call(3, kCoreProgram, kDeviceRead, DeviceReadParms{1, 4096, 1000, 0, kFlagTermCharSet, '\n'});
  MappingList list;
  // Each entry is program, version, protocol and port: the portmapper on TCP port 111 and the core
  // program on 1024.
  list.entries = {{kPortmapProgram, 2, kProtocolTcp, 111}, {kCoreProgram, 1, kProtocolTcp, 1024}};
  return {
      {"session", FrameRecord(link) + FrameRecord(write, 8) + FrameRecord(read)},
      {"replies",
       FrameRecord(EncodeReply(ReplyHeader::Accepted(1), CreateLinkResp{0, 1, 1025, 1 << 20})) +
           FrameRecord(EncodeReply(ReplyHeader::Accepted(3),
                                   DeviceReadResp{0, kReasonEnd, "KSINST,X,1,1.0\n"}))},
      {"refusals",
       FrameRecord(EncodeReply(ReplyHeader::ProgMismatch(4, 1, 1), Void{})) +
           FrameRecord(EncodeReply(ReplyHeader::AuthError(5, AuthStat::kTooWeak), Void{}))},
      {"getport",
       Call(6, kPortmapProgram, kPmapGetport, Mapping{kCoreProgram, 1, kProtocolTcp, 0})},
      {"dump", FrameRecord(EncodeReply(ReplyHeader::Accepted(7), list))},
      {"srq", FrameRecord(Call(8, kInterruptProgram, kDeviceIntrSrq, DeviceSrqParms{"h"}))},
  };
}

}  // namespace fuzz
