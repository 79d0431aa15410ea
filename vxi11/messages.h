// VXI-11: the TCP/IP instrument protocol's RPC programs (core, abort and
// interrupt channels), their procedure numbers, flags, reasons and error
// codes, and every procedure's arguments and results with Encode/Decode in
// both directions (a client encodes the arguments and decodes the results;
// a server the other way round).
//
// Values of the wire's `unsigned char`/`unsigned short` fields (stb,
// termChar, abortPort, hostPort) travel as 4-byte words; decoding keeps their
// low bits, as common peers do. Variable data is capped (kMaxData,
// kMaxDeviceName, kMaxSrqHandle) and a longer field fails the decode.
//
// Plain values, no shared state: thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vxi11/xdr.h"

namespace vxi11 {

// Programs, each version 1.
constexpr uint32_t kCoreProgram = 0x0607AF;
constexpr uint32_t kAbortProgram = 0x0607B0;
constexpr uint32_t kInterruptProgram = 0x0607B1;
constexpr uint32_t kVxi11Version = 1;

// Core channel procedures.
constexpr uint32_t kCreateLink = 10;
constexpr uint32_t kDeviceWrite = 11;
constexpr uint32_t kDeviceRead = 12;
constexpr uint32_t kDeviceReadStb = 13;
constexpr uint32_t kDeviceTrigger = 14;
constexpr uint32_t kDeviceClear = 15;
constexpr uint32_t kDeviceRemote = 16;
constexpr uint32_t kDeviceLocal = 17;
constexpr uint32_t kDeviceLock = 18;
constexpr uint32_t kDeviceUnlock = 19;
constexpr uint32_t kDeviceEnableSrq = 20;
constexpr uint32_t kDeviceDocmd = 22;
constexpr uint32_t kDestroyLink = 23;
constexpr uint32_t kCreateIntrChan = 25;
constexpr uint32_t kDestroyIntrChan = 26;
// Abort channel.
constexpr uint32_t kDeviceAbort = 1;
// Interrupt channel (the client's callback server).
constexpr uint32_t kDeviceIntrSrq = 30;

// Flags of write, read, generic and lock calls.
constexpr uint32_t kFlagWaitLock = 0x01;     // wait up to lock_timeout for a lock
constexpr uint32_t kFlagEnd = 0x08;          // write: the last chunk of a message
constexpr uint32_t kFlagTermCharSet = 0x80;  // read: termChar ends the read
// Reasons a read ended (bits of DeviceReadResp::reason).
constexpr int32_t kReasonRequestCount = 0x01;
constexpr int32_t kReasonTermChar = 0x02;
constexpr int32_t kReasonEnd = 0x04;

// Interrupt channel address families (DeviceRemoteFunc::family).
constexpr int32_t kFamilyTcp = 0;
constexpr int32_t kFamilyUdp = 1;

// Error codes.
constexpr int32_t kErrNone = 0;
constexpr int32_t kErrSyntax = 1;
constexpr int32_t kErrNotAccessible = 3;
constexpr int32_t kErrInvalidLink = 4;
constexpr int32_t kErrParameter = 5;
constexpr int32_t kErrNoChannel = 6;
constexpr int32_t kErrNotSupported = 8;
constexpr int32_t kErrNoResources = 9;
constexpr int32_t kErrLocked = 11;
constexpr int32_t kErrNoLock = 12;
constexpr int32_t kErrIoTimeout = 15;
constexpr int32_t kErrIo = 17;
constexpr int32_t kErrInvalidAddress = 21;
constexpr int32_t kErrAbort = 23;
constexpr int32_t kErrChannelExists = 29;

// The meaning of an error code ("device locked by another link"), or null
// for a code outside the table.
const char* ErrorMeaning(int32_t code);
// "11 device locked by another link"; "42 unknown error" outside the table.
std::string DescribeError(int32_t code);

constexpr size_t kMaxData = size_t{32} << 20;
constexpr size_t kMaxDeviceName = 256;
constexpr size_t kMaxSrqHandle = 40;

// create_link arguments.
struct CreateLinkParms {
  int32_t client_id = 0;
  bool lock_device = false;
  uint32_t lock_timeout = 0;  // ms
  std::string device;         // "inst0", "gpib0,20"

  void Encode(XdrWriter& w) const;
  bool Decode(XdrReader& r);
};

struct CreateLinkResp {
  int32_t error = kErrNone;
  int32_t lid = 0;
  uint16_t abort_port = 0;
  uint32_t max_recv_size = 0;

  void Encode(XdrWriter& w) const;
  bool Decode(XdrReader& r);
};

struct DeviceWriteParms {
  int32_t lid = 0;
  uint32_t io_timeout = 0;    // ms
  uint32_t lock_timeout = 0;  // ms
  uint32_t flags = 0;
  std::string data;

  void Encode(XdrWriter& w) const;
  bool Decode(XdrReader& r);
};

struct DeviceWriteResp {
  int32_t error = kErrNone;
  uint32_t size = 0;  // bytes taken

  void Encode(XdrWriter& w) const;
  bool Decode(XdrReader& r);
};

struct DeviceReadParms {
  int32_t lid = 0;
  uint32_t request_size = 0;
  uint32_t io_timeout = 0;    // ms
  uint32_t lock_timeout = 0;  // ms
  uint32_t flags = 0;
  char term_char = '\n';  // used with kFlagTermCharSet

  void Encode(XdrWriter& w) const;
  bool Decode(XdrReader& r);
};

struct DeviceReadResp {
  int32_t error = kErrNone;
  int32_t reason = 0;  // kReason* bits
  std::string data;

  void Encode(XdrWriter& w) const;
  bool Decode(XdrReader& r);
};

struct DeviceReadStbResp {
  int32_t error = kErrNone;
  uint8_t stb = 0;

  void Encode(XdrWriter& w) const;
  bool Decode(XdrReader& r);
};

// readstb, trigger, clear, remote and local arguments.
struct DeviceGenericParms {
  int32_t lid = 0;
  uint32_t flags = 0;
  uint32_t lock_timeout = 0;  // ms
  uint32_t io_timeout = 0;    // ms

  void Encode(XdrWriter& w) const;
  bool Decode(XdrReader& r);
};

struct DeviceLockParms {
  int32_t lid = 0;
  uint32_t flags = 0;
  uint32_t lock_timeout = 0;  // ms

  void Encode(XdrWriter& w) const;
  bool Decode(XdrReader& r);
};

// The argument of unlock, destroy_link and device_abort.
struct DeviceLinkParms {
  int32_t lid = 0;

  void Encode(XdrWriter& w) const { w.I32(lid); }
  bool Decode(XdrReader& r) { return r.I32(&lid); }
};

// The result of every procedure that answers only an error code.
struct DeviceError {
  int32_t error = kErrNone;

  void Encode(XdrWriter& w) const { w.I32(error); }
  bool Decode(XdrReader& r) { return r.I32(&error); }
};

struct DeviceEnableSrqParms {
  int32_t lid = 0;
  bool enable = false;
  std::string handle;  // at most kMaxSrqHandle bytes, given back in device_intr_srq

  void Encode(XdrWriter& w) const;
  bool Decode(XdrReader& r);
};

struct DeviceDocmdParms {
  int32_t lid = 0;
  uint32_t flags = 0;
  uint32_t io_timeout = 0;
  uint32_t lock_timeout = 0;
  int32_t cmd = 0;
  bool network_order = false;
  int32_t data_size = 0;
  std::string data_in;

  void Encode(XdrWriter& w) const;
  bool Decode(XdrReader& r);
};

struct DeviceDocmdResp {
  int32_t error = kErrNone;
  std::string data_out;

  void Encode(XdrWriter& w) const;
  bool Decode(XdrReader& r);
};

// create_intr_chan arguments: where the client's interrupt server listens.
struct DeviceRemoteFunc {
  uint32_t host_addr = 0;  // IPv4, most significant byte first (127.0.0.1 = 0x7f000001)
  uint16_t host_port = 0;
  uint32_t program = kInterruptProgram;
  uint32_t version = kVxi11Version;
  int32_t family = kFamilyTcp;

  void Encode(XdrWriter& w) const;
  bool Decode(XdrReader& r);
};

// device_intr_srq arguments (no result).
struct DeviceSrqParms {
  std::string handle;

  void Encode(XdrWriter& w) const { w.Opaque(handle); }
  bool Decode(XdrReader& r) { return r.Opaque(&handle, kMaxSrqHandle); }
};

}  // namespace vxi11
