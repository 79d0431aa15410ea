// Vxi11Transport: an instrument reached over VXI-11 (ONC RPC v2 over TCP,
// with the codec of vxi11/). Opening asks the host's portmapper (port 111)
// for the core channel's port unless the endpoint names one, then makes a
// link to the device ("inst0", "gpib0,20"). A message is written as
// device_write calls no larger than the link's maximum receive size, END on
// the last; a read is one device_read (ended by END, the termination
// character when set, or the size asked). Status byte, trigger, clear,
// remote, local and the device lock are the link's own procedures; service
// requests arrive on an interrupt channel this transport serves (IPv4).
//
// Deadlines: every call tells the device how long it may take (io_timeout)
// and waits for the reply a little longer; a read whose reply does not come
// by then is ended through the abort channel (device_abort) where the
// device offers one, and the link is dropped when even that fails.
//
// Every VXI-11 error becomes a text naming the procedure, the code and its
// meaning: "device_lock answered VXI-11 error 11 (device locked by another link)".
//
// Asio only (portable): the Windows server builds it unchanged.
#pragma once

#include <memory>

#include "server/driver/transport.h"

namespace halvod {
namespace driver {

class Vxi11Transport : public Transport {
 public:
  Vxi11Transport(const Endpoint& endpoint, std::chrono::milliseconds timeout);
  ~Vxi11Transport() override;  // destroys the link

  std::string Key() const override;
  bool IsOpen() const override;
  // Portmapper, core channel, create_link. Throws TransportFailure.
  void Open(Clock::time_point deadline) override;
  void Close() override;
  void DropStale() override {}  // RPC answers only what is asked
  IoResult Write(std::string_view bytes, Clock::time_point deadline,
                 bool read_follows = false) override;
  IoResult Read(char* buf, size_t cap, Clock::time_point deadline) override;
  void SetTermination(char term, bool stop_at_it) override;

  bool OffersDeviceOps() const override { return true; }
  uint8_t ReadStatusByte(Clock::time_point deadline) override;
  void Device(DeviceOp op, Clock::time_point deadline) override;
  bool OffersDeviceLock() const override { return true; }
  void LockDevice(std::chrono::milliseconds wait, Clock::time_point deadline) override;
  void UnlockDevice(Clock::time_point deadline) override;
  bool OffersServiceRequests() const override;
  bool WaitServiceRequest(Clock::time_point deadline) override;

  // The link's maximum receive size (0 before Open), for tests.
  size_t max_receive_size() const;

 private:
  class Io;
  std::unique_ptr<Io> io_;
};

// The core channel's port of the VXI-11 server on `host` by the portmapper
// on `pmap_port` (default 111), waiting until `deadline`. Throws
// TransportFailure naming the host. For halvoctl resources.
uint16_t Vxi11CorePort(const std::string& host, uint16_t pmap_port, Clock::time_point deadline);

}  // namespace driver
}  // namespace halvod
