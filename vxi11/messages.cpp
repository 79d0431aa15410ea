/*
 * Converts the VXI-11 messages to and from XDR and turns the protocol's error codes into text. For
 * each message, Encode writes the fields in wire order and Decode reads them back in the same
 * order, so the two must change together. Decode stops at the first read that fails and returns
 * false; fields read before that have already been overwritten, so the message is usable only
 * after true.
 */
#include "vxi11/messages.h"

namespace vxi11 {
namespace {

// XDR has no 16-bit item, so a port number travels as a 32-bit word. On a failed read *value is
// left alone.
bool U16(XdrReader& r, uint16_t* value) {
  uint32_t raw = 0;
  if (!r.U32(&raw)) return false;
  *value = static_cast<uint16_t>(raw);
  return true;
}

}  // namespace

// Answers a string literal that is never released, or null for a code without a case; callers must
// test for null, as DescribeError does.
const char* ErrorMeaning(int32_t code) {
  switch (code) {
    case kErrNone:
      return "no error";
    case kErrSyntax:
      return "syntax error";
    case kErrNotAccessible:
      return "device not accessible";
    case kErrInvalidLink:
      return "invalid link identifier";
    case kErrParameter:
      return "parameter error";
    case kErrNoChannel:
      return "channel not established";
    case kErrNotSupported:
      return "operation not supported";
    case kErrNoResources:
      return "out of resources";
    case kErrLocked:
      return "device locked by another link";
    case kErrNoLock:
      return "no lock held by this link";
    case kErrIoTimeout:
      return "I/O timeout";
    case kErrIo:
      return "I/O error";
    case kErrInvalidAddress:
      return "invalid address";
    case kErrAbort:
      return "abort";
    case kErrChannelExists:
      return "channel already established";
    default:
      return nullptr;
  }
}

// Keeps the number in front so that an unlisted code can still be identified, as in "99 unknown
// error".
std::string DescribeError(int32_t code) {
  const char* meaning = ErrorMeaning(code);
  return std::to_string(code) + " " + (meaning ? meaning : "unknown error");
}

void CreateLinkParms::Encode(XdrWriter& w) const {
  w.I32(client_id);
  w.Bool(lock_device);
  w.U32(lock_timeout);
  w.String(device);
}

// kMaxDeviceName is handed to the reader as the limit for the name, whose length comes from the
// sender. The Opaque reads below pass a limit in the same way.
bool CreateLinkParms::Decode(XdrReader& r) {
  return r.I32(&client_id) && r.Bool(&lock_device) && r.U32(&lock_timeout) &&
         r.String(&device, kMaxDeviceName);
}

void CreateLinkResp::Encode(XdrWriter& w) const {
  w.I32(error);
  w.I32(lid);
  // Widened to a 32-bit word here, matching the U16 read in Decode.
  w.U32(abort_port);
  w.U32(max_recv_size);
}

bool CreateLinkResp::Decode(XdrReader& r) {
  return r.I32(&error) && r.I32(&lid) && U16(r, &abort_port) && r.U32(&max_recv_size);
}

void DeviceWriteParms::Encode(XdrWriter& w) const {
  w.I32(lid);
  w.U32(io_timeout);
  w.U32(lock_timeout);
  w.U32(flags);
  w.Opaque(data);
}

bool DeviceWriteParms::Decode(XdrReader& r) {
  return r.I32(&lid) && r.U32(&io_timeout) && r.U32(&lock_timeout) && r.U32(&flags) &&
         r.Opaque(&data, kMaxData);
}

void DeviceWriteResp::Encode(XdrWriter& w) const {
  w.I32(error);
  w.U32(size);
}

bool DeviceWriteResp::Decode(XdrReader& r) { return r.I32(&error) && r.U32(&size); }

void DeviceReadParms::Encode(XdrWriter& w) const {
  w.I32(lid);
  w.U32(request_size);
  w.U32(io_timeout);
  w.U32(lock_timeout);
  w.U32(flags);
  // Going through unsigned char prevents sign extension: where char is signed, '\xFF' would
  // otherwise be sent as 0xFFFFFFFF instead of 0xFF.
  w.U32(static_cast<unsigned char>(term_char));
}

bool DeviceReadParms::Decode(XdrReader& r) {
  // Read into a local of the wire's width, because term_char is a single char. It is assigned only
  // once all reads have succeeded.
  uint32_t term = 0;
  if (!(r.I32(&lid) && r.U32(&request_size) && r.U32(&io_timeout) && r.U32(&lock_timeout) &&
        r.U32(&flags) && r.U32(&term))) {
    return false;
  }
  term_char = static_cast<char>(static_cast<unsigned char>(term));
  return true;
}

void DeviceReadResp::Encode(XdrWriter& w) const {
  w.I32(error);
  w.I32(reason);
  w.Opaque(data);
}

bool DeviceReadResp::Decode(XdrReader& r) {
  return r.I32(&error) && r.I32(&reason) && r.Opaque(&data, kMaxData);
}

void DeviceReadStbResp::Encode(XdrWriter& w) const {
  w.I32(error);
  w.U32(stb);
}

bool DeviceReadStbResp::Decode(XdrReader& r) {
  uint32_t raw = 0;
  // If the second read fails, error already holds the new value while stb keeps its old one.
  if (!r.I32(&error) || !r.U32(&raw)) return false;
  stb = static_cast<uint8_t>(raw);
  return true;
}

void DeviceGenericParms::Encode(XdrWriter& w) const {
  w.I32(lid);
  w.U32(flags);
  // The lock timeout comes before the I/O timeout here, the reverse of the write, read and docmd
  // parameters. Both are 32-bit words, so swapping them would still decode without an error and
  // only exchange the two values.
  w.U32(lock_timeout);
  w.U32(io_timeout);
}

bool DeviceGenericParms::Decode(XdrReader& r) {
  return r.I32(&lid) && r.U32(&flags) && r.U32(&lock_timeout) && r.U32(&io_timeout);
}

void DeviceLockParms::Encode(XdrWriter& w) const {
  w.I32(lid);
  w.U32(flags);
  w.U32(lock_timeout);
}

bool DeviceLockParms::Decode(XdrReader& r) {
  return r.I32(&lid) && r.U32(&flags) && r.U32(&lock_timeout);
}

void DeviceEnableSrqParms::Encode(XdrWriter& w) const {
  w.I32(lid);
  w.Bool(enable);
  w.Opaque(handle);
}

bool DeviceEnableSrqParms::Decode(XdrReader& r) {
  // The handle has its own limit, kMaxSrqHandle, rather than the kMaxData used for message data.
  return r.I32(&lid) && r.Bool(&enable) && r.Opaque(&handle, kMaxSrqHandle);
}

// The flags come ahead of the timeouts here, whereas the write and read parameters put them after.
void DeviceDocmdParms::Encode(XdrWriter& w) const {
  w.I32(lid);
  w.U32(flags);
  w.U32(io_timeout);
  w.U32(lock_timeout);
  w.I32(cmd);
  w.Bool(network_order);
  w.I32(data_size);
  w.Opaque(data_in);
}

bool DeviceDocmdParms::Decode(XdrReader& r) {
  return r.I32(&lid) && r.U32(&flags) && r.U32(&io_timeout) && r.U32(&lock_timeout) &&
         r.I32(&cmd) && r.Bool(&network_order) && r.I32(&data_size) && r.Opaque(&data_in, kMaxData);
}

void DeviceDocmdResp::Encode(XdrWriter& w) const {
  w.I32(error);
  w.Opaque(data_out);
}

bool DeviceDocmdResp::Decode(XdrReader& r) {
  return r.I32(&error) && r.Opaque(&data_out, kMaxData);
}

void DeviceRemoteFunc::Encode(XdrWriter& w) const {
  w.U32(host_addr);
  w.U32(host_port);
  w.U32(program);
  w.U32(version);
  w.I32(family);
}

// The port sits in a full word on the wire although the field has 16 bits, hence U16 among the U32
// reads.
bool DeviceRemoteFunc::Decode(XdrReader& r) {
  return r.U32(&host_addr) && U16(r, &host_port) && r.U32(&program) && r.U32(&version) &&
         r.I32(&family);
}

}  // namespace vxi11
