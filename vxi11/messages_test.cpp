/*
 * Checks the VXI-11 messages by their bytes rather than field by field. One sample per message
 * type is encoded, decoded and encoded again, and each proper prefix of its bytes must be refused.
 * A round trip cannot notice two fields swapped in both Encode and Decode, so a third test
 * compares five messages with literal bytes. The rest feeds malformed or over-long fields and
 * checks the texts of the error codes.
 */
#include "vxi11/messages.h"

#include <gtest/gtest.h>

#include <string>

#include "vxi11/rpc.h"

namespace vxi11 {
namespace {

using namespace std::string_literals;

// The messages define no operator==, so the tests compare values through their encodings.
template <class T>
std::string Bytes(const T& value) {
  XdrWriter w;
  value.Encode(w);
  return w.Take();
}

// A value of every message with no field at its default, so a field that is
// skipped or swapped on either side changes the bytes.
template <class T>
T Sample();
template <>
CreateLinkParms Sample() {
  return {17, true, 2500, "gpib0,20"};
}
template <>
CreateLinkResp Sample() {
  return {kErrLocked, 3, 1023, 1 << 20};
}
template <>
DeviceWriteParms Sample() {
  return {3, 1000, 2000, kFlagEnd | kFlagWaitLock, "*IDN?\n"};
}
template <>
DeviceWriteResp Sample() {
  return {kErrIoTimeout, 6};
}
template <>
DeviceReadParms Sample() {
  return {3, 4096, 1000, 2000, kFlagTermCharSet, '\r'};
}
template <>
DeviceReadResp Sample() {
  return {kErrNone, kReasonEnd | kReasonTermChar, "1.25\n"};
}
template <>
DeviceReadStbResp Sample() {
  return {kErrNone, 0xc4};
}
template <>
DeviceGenericParms Sample() {
  return {3, kFlagWaitLock, 500, 700};
}
template <>
DeviceLockParms Sample() {
  return {3, kFlagWaitLock, 900};
}
template <>
DeviceLinkParms Sample() {
  // A negative id checks the sign: -5 travels as the word ff ff ff fb and must come back.
  return {-5};
}
template <>
DeviceError Sample() {
  return {kErrChannelExists};
}
template <>
DeviceEnableSrqParms Sample() {
  return {3, true, "handle"};
}
template <>
DeviceDocmdParms Sample() {
  return {3, 1, 100, 200, 0x20000, true, 2, "ab"};
}
template <>
DeviceDocmdResp Sample() {
  return {kErrNotSupported, "xyz"};
}
template <>
DeviceRemoteFunc Sample() {
  return {0x7f000001, 40000, kInterruptProgram, kVxi11Version, kFamilyTcp};
}
template <>
DeviceSrqParms Sample() {
  // Two bytes are not a multiple of four, so the encoding is the length word, 01 02 and two bytes
  // of padding.
  return {"\x01\x02"s};
}

// An empty fixture that only carries the type. Sample has no general body, so a type listed below
// without its own specialisation fails to link.
template <class T>
class Message : public ::testing::Test {};
using AllMessages =
    ::testing::Types<CreateLinkParms, CreateLinkResp, DeviceWriteParms, DeviceWriteResp,
                     DeviceReadParms, DeviceReadResp, DeviceReadStbResp, DeviceGenericParms,
                     DeviceLockParms, DeviceLinkParms, DeviceError, DeviceEnableSrqParms,
                     DeviceDocmdParms, DeviceDocmdResp, DeviceRemoteFunc, DeviceSrqParms>;
TYPED_TEST_SUITE(Message, AllMessages, );

TYPED_TEST(Message, ReadsBackAsWritten) {
  const TypeParam sample = Sample<TypeParam>();
  const std::string bytes = Bytes(sample);
  EXPECT_EQ(bytes.size() % 4, 0u);
  XdrReader r(bytes);
  TypeParam back;
  // DecodeBody also asks for the end of the input, so a Decode that leaves a trailing field unread
  // fails here.
  ASSERT_TRUE(DecodeBody(r, &back));
  EXPECT_EQ(Bytes(back), bytes);
  EXPECT_NE(Bytes(TypeParam{}), bytes);  // the sample shows in the bytes
}

TYPED_TEST(Message, EveryTruncationIsRefused) {
  const std::string bytes = Bytes(Sample<TypeParam>());
  for (size_t n = 0; n < bytes.size(); ++n) {
    // Cuts inside a string's padding count as well: "1.25\n" takes eight bytes after its length,
    // and losing one of the three padding bytes must fail.
    XdrReader r(std::string_view(bytes).substr(0, n));
    TypeParam back;
    EXPECT_FALSE(back.Decode(r)) << n << " of " << bytes.size() << " bytes";
  }
}

TEST(Messages, FieldsAreInWireOrder) {
  // The s suffix makes the whole joined literal a std::string with its zero bytes kept. 2500 is
  // 0x09c4, and the eight characters of the name need no padding.
  EXPECT_EQ(Bytes(Sample<CreateLinkParms>()),
            "\x00\x00\x00\x11"  // clientId
            "\x00\x00\x00\x01"  // lockDevice
            "\x00\x00\x09\xc4"  // lock_timeout
            "\x00\x00\x00\x08gpib0,20"s);
  EXPECT_EQ(Bytes(Sample<DeviceReadParms>()),
            "\x00\x00\x00\x03"  // lid
            "\x00\x00\x10\x00"  // requestSize
            "\x00\x00\x03\xe8"  // io_timeout
            "\x00\x00\x07\xd0"  // lock_timeout
            "\x00\x00\x00\x80"  // flags
            "\x00\x00\x00\x0d"s);
  // Here lock_timeout comes before io_timeout, the reverse of the read arguments: 500 is 0x01f4,
  // then 700 is 0x02bc.
  EXPECT_EQ(Bytes(Sample<DeviceGenericParms>()),
            "\x00\x00\x00\x03"     // lid
            "\x00\x00\x00\x01"     // flags
            "\x00\x00\x01\xf4"     // lock_timeout
            "\x00\x00\x02\xbc"s);  // io_timeout
  EXPECT_EQ(Bytes(Sample<CreateLinkResp>()),
            "\x00\x00\x00\x0b\x00\x00\x00\x03\x00\x00\x03\xff\x00\x10\x00\x00"s);
  EXPECT_EQ(Bytes(Sample<DeviceRemoteFunc>()),
            "\x7f\x00\x00\x01\x00\x00\x9c\x40\x00\x06\x07\xb1\x00\x00\x00\x01\x00\x00\x00\x00"s);
}

TEST(Messages, CappedFieldsRefuseLongerValues) {
  struct Case {
    const char* what;
    std::string bytes;
    bool (*decode)(XdrReader&);
  };
  const auto link = [](XdrReader& r) { return CreateLinkParms().Decode(r); };
  const auto srq = [](XdrReader& r) { return DeviceEnableSrqParms().Decode(r); };
  const auto intr = [](XdrReader& r) { return DeviceSrqParms().Decode(r); };
  const auto write = [](XdrReader& r) { return DeviceWriteParms().Decode(r); };
  // Zeros for client_id, lock_device and lock_timeout, the three words before the device name.
  const std::string words = std::string(12, '\0');
  // DeviceSrqParms serves here as a writer of any length-prefixed field. One write case claims
  // 0x10000 bytes and sends four; the last claims 0x7fffffff against a cap of 32 MiB, with no data
  // behind it.
  const Case cases[] = {
      {"device name over the cap",
       words + Bytes(DeviceSrqParms{std::string(kMaxDeviceName + 1, 'a')}), link},
      {"lock flag 2", "\x00\x00\x00\x01\x00\x00\x00\x02"s + std::string(8, '\0'), link},
      {"srq handle over 40 bytes",
       std::string(4, '\0') + "\x00\x00\x00\x01"s + Bytes(DeviceSrqParms{std::string(41, 'h')}),
       srq},
      {"interrupt handle over 40 bytes", Bytes(DeviceSrqParms{std::string(44, 'h')}), intr},
      {"write data longer than sent", std::string(16, '\0') + "\x00\x01\x00\x00"s + "abcd", write},
      {"write data over the cap", std::string(16, '\0') + "\x7f\xff\xff\xff"s, write},
  };
  for (const Case& c : cases) {
    XdrReader r(c.bytes);
    EXPECT_FALSE(c.decode(r)) << c.what;
  }
}

TEST(Messages, ErrorCodesHaveTheirMeanings) {
  const struct {
    int32_t code;
    const char* text;
  } table[] = {
      {0, "0 no error"},
      {1, "1 syntax error"},
      {3, "3 device not accessible"},
      {4, "4 invalid link identifier"},
      {5, "5 parameter error"},
      {6, "6 channel not established"},
      {8, "8 operation not supported"},
      {9, "9 out of resources"},
      {11, "11 device locked by another link"},
      {12, "12 no lock held by this link"},
      {15, "15 I/O timeout"},
      {17, "17 I/O error"},
      {21, "21 invalid address"},
      {23, "23 abort"},
      {29, "29 channel already established"},
      {2, "2 unknown error"},
      {30, "30 unknown error"},
      {-1, "-1 unknown error"},
  };
  for (const auto& row : table) EXPECT_EQ(DescribeError(row.code), row.text);
  // The raw lookup gives null for a code that DescribeError words as unknown.
  EXPECT_EQ(ErrorMeaning(2), nullptr);
  EXPECT_STREQ(ErrorMeaning(kErrLocked), "device locked by another link");
}

}  // namespace
}  // namespace vxi11
