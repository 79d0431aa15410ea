/*
 * Checks the RPC message headers by encoding them to bytes and decoding them again. A call is
 * compared with a record spelled out word by word, replies go through the codec and back in each
 * state the table lists, and hand-built malformed records must be refused. Header and body share
 * one XdrReader: the header is decoded first and DecodeBody goes on from where it stopped, so the
 * order of the two matters. Readers only view their bytes, so each record is held in a named
 * string or table while it is read.
 */
#include "vxi11/rpc.h"

#include <gtest/gtest.h>

#include <string>

#include "vxi11/messages.h"

namespace vxi11 {
namespace {

using namespace std::string_literals;

TEST(Rpc, CallHeaderHasTheWireLayoutAndReadsBack) {
  CallHeader call;
  call.xid = 0x11223344;
  call.program = kCoreProgram;
  call.version = kVxi11Version;
  call.procedure = kCreateLink;
  DeviceLinkParms args;
  args.lid = 7;
  // The record is eleven 4-byte words, ten of header and one of body. The test never sets
  // rpc_version, so the 2 in the third word has to come from the code under test.
  const std::string record = EncodeCall(call, args);
  EXPECT_EQ(record,
            "\x11\x22\x33\x44"                  // xid
            "\x00\x00\x00\x00"                  // CALL
            "\x00\x00\x00\x02"                  // RPC version 2
            "\x00\x06\x07\xaf"                  // program
            "\x00\x00\x00\x01"                  // version
            "\x00\x00\x00\x0a"                  // procedure
            "\x00\x00\x00\x00\x00\x00\x00\x00"  // credential: AUTH_NONE, empty
            "\x00\x00\x00\x00\x00\x00\x00\x00"  // verifier
            "\x00\x00\x00\x07"s);

  XdrReader r(record);
  CallHeader back;
  ASSERT_TRUE(back.Decode(r));
  DeviceLinkParms args_back;
  ASSERT_TRUE(DecodeBody(r, &args_back));
  EXPECT_EQ(back.xid, call.xid);
  EXPECT_EQ(back.rpc_version, kRpcVersion);
  EXPECT_EQ(back.program, kCoreProgram);
  EXPECT_EQ(back.procedure, kCreateLink);
  EXPECT_EQ(args_back.lid, 7);
}

TEST(Rpc, EveryReplyStateReadsBack) {
  ReplyHeader with_verifier = ReplyHeader::Accepted(5);
  // A 3-byte body needs one byte of padding, so this case also covers a verifier that does not
  // fill whole words.
  with_verifier.verifier.flavor = 1;
  with_verifier.verifier.body = "abc";
  const ReplyHeader cases[] = {
      ReplyHeader::Accepted(1),
      ReplyHeader::Accepted(2, AcceptStat::kProgUnavail),
      ReplyHeader::ProgMismatch(3, 1, 1),
      ReplyHeader::Accepted(4, AcceptStat::kProcUnavail),
      ReplyHeader::Accepted(4, AcceptStat::kGarbageArgs),
      ReplyHeader::Accepted(4, AcceptStat::kSystemErr),
      with_verifier,
      ReplyHeader::RpcMismatch(6),
      ReplyHeader::AuthError(7, AuthStat::kTooWeak),
  };
  for (const ReplyHeader& h : cases) {
    const std::string bytes = EncodeReply(h, Void{});
    XdrReader r(bytes);
    ReplyHeader back;
    ASSERT_TRUE(back.Decode(r)) << h.Describe();
    // With a Void body the header must use up the whole record.
    EXPECT_TRUE(r.AtEnd()) << h.Describe();
    EXPECT_EQ(back.xid, h.xid);
    EXPECT_EQ(back.stat, h.stat);
    EXPECT_EQ(back.succeeded(), h.succeeded());
    EXPECT_EQ(back.Describe(), h.Describe());
    // Encoding again also compares the fields not checked above, such as the verifier and the
    // version range.
    EXPECT_EQ(EncodeReply(back, Void{}), bytes);
  }
  EXPECT_EQ(ReplyHeader::ProgMismatch(3, 1, 2).Describe(),
            "program version mismatch (server takes 1..2)");
  EXPECT_EQ(ReplyHeader::RpcMismatch(3).Describe(), "RPC version mismatch (server takes 2..2)");
}

TEST(Rpc, MalformedHeadersAreRefused) {
  const std::string reply_head = "\x00\x00\x00\x01\x00\x00\x00\x01"s;  // xid 1, REPLY
  const std::string call_head = "\x00\x00\x00\x01\x00\x00\x00\x00"s;   // xid 1, CALL
  const std::string none = "\x00\x00\x00\x00\x00\x00\x00\x00"s;
  struct Case {
    const char* what;
    std::string bytes;
    bool as_call;
  };
  // The verifier case claims 0x194 = 404 bytes and supplies all of them plus an accept state, so
  // it is the length that must be refused, not a short record. The cut call claims an 8-byte
  // credential and supplies none of it.
  const Case cases[] = {
      {"reply read as a call", reply_head + "\x00\x00\x00\x00"s + none + "\x00\x00\x00\x00"s, true},
      {"call read as a reply", call_head + "\x00\x00\x00\x02"s, false},
      {"message type 2", "\x00\x00\x00\x01\x00\x00\x00\x02"s, false},
      {"reply state 2", reply_head + "\x00\x00\x00\x02"s, false},
      {"accept state 6", reply_head + "\x00\x00\x00\x00"s + none + "\x00\x00\x00\x06"s, false},
      {"mismatch without versions", reply_head + "\x00\x00\x00\x00"s + none + "\x00\x00\x00\x02"s,
       false},
      {"reject state 2", reply_head + "\x00\x00\x00\x01\x00\x00\x00\x02"s, false},
      {"auth state 8", reply_head + "\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x08"s, false},
      {"verifier body over 400 bytes",
       reply_head + "\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x01\x94"s + std::string(404, 'a') +
           "\x00\x00\x00\x00"s,
       false},
      {"call cut in the credential",
       call_head + "\x00\x00\x00\x02\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x01"s +
           "\x00\x00\x00\x00\x00\x00\x00\x08"s,
       true},
  };
  for (const Case& c : cases) {
    XdrReader r(c.bytes);
    if (c.as_call) {
      CallHeader h;
      EXPECT_FALSE(h.Decode(r)) << c.what;
    } else {
      ReplyHeader h;
      EXPECT_FALSE(h.Decode(r)) << c.what;
    }
  }
}

TEST(Rpc, BodyMustFillTheRecord) {
  // DeviceLinkParms takes the first word, 3, so the 4 stays unread.
  XdrWriter w;
  w.I32(3);
  w.I32(4);
  const std::string bytes = w.Take();
  XdrReader r(bytes);
  DeviceLinkParms p;
  EXPECT_FALSE(DecodeBody(r, &p));  // a word left over
}

}  // namespace
}  // namespace vxi11
