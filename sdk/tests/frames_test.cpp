// The app stream on the application's side: the preface, the frame reader's limits and
// texts, the writers, and the handshake's field getters, over real socket pairs.
#include "sdk/frames.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>

#include "sdk/cbor_util.h"
#include "sdk_test_support.h"

namespace vesk::sdk {
namespace {
namespace frames_test {

using testing::frame_bytes;
using testing::SocketPair;
using testing::write_bytes;

// Takes ints so that character literals and values above 0x7f can stand in one list without
// narrowing errors.
Bytes bytes_of(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// What is still readable on fd without blocking.
Bytes drain(int fd) {
  Bytes out;
  uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// A byte-string value whose encoding is exactly size bytes (size >= 5 + 65536).
Bytes byte_string_body(uint32_t size) {
  // The head is 0x5a, a byte string with a four-byte length, followed by that length in big-endian
  // order. For size 70000, n is 69995 and the head is 5a 00 01 11 6b. Below the stated minimum the
  // length would fit a shorter head.
  const uint32_t n = size - 5;
  Bytes body = {0x5a, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                static_cast<uint8_t>(n)};
  body.resize(size, 0xab);
  return body;
}

// 0x81 is an array of one element and 0x80 an empty array, so depth 3 gives 81 81 80. The depth
// must be at least 1.
Bytes nested_arrays(int depth) {
  Bytes b(static_cast<size_t>(depth - 1), 0x81);
  b.push_back(0x80);
  return b;
}

TEST(ReadFrame, RefusesWhatTheLimitsAndFormatForbid) {
  struct Case {
    const char* name;
    Bytes wire;
    std::string error;  // empty: a value is read
  };
  // A valid map, {"a": 1}, so that in the first two cases only the version byte can be the reason
  // for refusal.
  const Bytes map1 = bytes_of({0xa1, 0x61, 'a', 0x01});
  // A frame is the version byte 0x20, a four-byte big-endian length and the body. In the 0x23 case
  // the length is too large as well, yet the version is what gets reported. The last two cases pin
  // the nesting limit from both sides.
  const Case cases[] = {
      {"version 0x21 with a good body", frame_bytes(map1, 0x21), "unexpected frame version 0x21"},
      {"version 0x0a", frame_bytes(map1, 0x0a), "unexpected frame version 0x0a"},
      {"version tested before length", bytes_of({0x23, 0xff, 0xff, 0xff, 0xff}), "unexpected frame version 0x23"},
      {"length 0x400001", bytes_of({0x20, 0x00, 0x40, 0x00, 0x01}), "frame too large (4194305 bytes)"},
      {"length 0xffffffff", bytes_of({0x20, 0xff, 0xff, 0xff, 0xff}), "frame too large (4294967295 bytes)"},
      {"empty body", frame_bytes({}), "cbor decode: "},
      {"body not CBOR", frame_bytes(bytes_of({0xff})), "cbor decode: "},
      {"truncated value", frame_bytes(bytes_of({0xa1, 0x61})), "cbor decode: "},
      {"257 levels", frame_bytes(nested_arrays(257)), "cbor decode: "},
      {"256 levels", frame_bytes(nested_arrays(256)), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own pair, because a refused frame can leave unread bytes that the next
    // read would take for a header.
    SocketPair pair;
    write_bytes(pair.core, c.wire);
    auto r = read_frame(pair.app);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      // Only the beginning is compared, as the words after "cbor decode: " are the decoder's own.
      EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error);
    }
  }
}

TEST(ReadFrame, ATooLargeFrameIsRefusedBeforeItsBody) {
  SocketPair pair;
  // The header announces 4194305 bytes but only three follow. A reader that went for the body
  // first would wait here for the rest; instead the three bytes are still in the socket
  // afterwards.
  write_bytes(pair.core, bytes_of({0x20, 0x00, 0x40, 0x00, 0x01, 'x', 'y', 'z'}));
  auto r = read_frame(pair.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SdkErrorKind::FrameTooLarge);
  EXPECT_EQ(r.error().frame_length(), 0x400001u);
  EXPECT_EQ(drain(pair.app), bytes_of({'x', 'y', 'z'}));
}

TEST(ReadFrame, AcceptsABodyOfExactlyTheLimit) {
  SocketPair pair;
  const Bytes body = byte_string_body(kMaxFrameBody);
  // A body this large may not fit the socket's buffers, so the write has to run beside the read.
  // The join comes before the assertions because a failed ASSERT returns at once, and destroying a
  // joinable thread ends the program.
  std::thread writer([&] { write_bytes(pair.core, frame_bytes(body)); });
  auto r = read_frame(pair.app);
  writer.join();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->is_bytes());
  EXPECT_EQ(r->as_bytes()->size(), kMaxFrameBody - 5);
}

TEST(ReadFrame, TakesTheFirstValueAndResumesAfterTheAnnouncedLength) {
  SocketPair pair;
  // The reader returns 1 and drops 2 and 3 with the rest of the announced body. If it left them,
  // the next read would take 0x02 for a frame version.
  Bytes wire = frame_bytes(bytes_of({0x01, 0x02, 0x03}));  // three values in one body
  const Bytes second = frame_bytes(bytes_of({0x64, 'n', 'e', 'x', 't'}));
  wire.insert(wire.end(), second.begin(), second.end());
  write_bytes(pair.core, wire);
  auto first = read_frame(pair.app);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, CborValue::integer(1));
  auto next = read_frame(pair.app);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, CborValue::text("next"));
}

TEST(ReadFrame, ReadsTheIndefiniteLengthMapsTheCoreWrites) {
  SocketPair pair;
  // {_ "data": {_ "code": 404, "msg": "gone"}, "err": 7} with an indefinite array inside,
  // and a repeated key that stays.
  const Bytes body = bytes_of({0xbf, 0x64, 'd', 'a', 't', 'a', 0xbf, 0x64, 'c', 'o', 'd', 'e', 0x19, 0x01,
                               0x94, 0x63, 'm', 's', 'g', 0x64, 'g', 'o', 'n', 'e', 0xff, 0x63, 'e', 'r',
                               'r', 0x07, 0x64, 'l', 'i', 's', 't', 0x9f, 0x01, 0x02, 0xff, 0x63, 'e', 'r',
                               'r', 0x08, 0xff});
  write_bytes(pair.core, frame_bytes(body));
  auto r = read_frame(pair.app);
  ASSERT_TRUE(r) << r.error().message();
  // 0xbf and 0x9f open a map and an array without a length and 0xff closes them. The decoded value
  // equals one built the ordinary way, so it keeps no trace of that form. CborValue::map holds the
  // entries in wire order, with both "err" keys.
  const CborValue expected = CborValue::map({
      {CborValue::text("data"),
       make_map({{"code", make_uint(404)}, {"msg", make_text("gone")}})},
      {CborValue::text("err"), make_uint(7)},
      {CborValue::text("list"), make_array({make_uint(1), make_uint(2)})},
      {CborValue::text("err"), make_uint(8)},
  });
  EXPECT_EQ(*r, expected);
  // A lookup on a repeated key gives the earlier entry, 7 and not 8.
  EXPECT_EQ(*first_entry(*r, "err"), make_uint(7));
}

TEST(ReadFrame, APeerThatClosesMidFrameIsAnIoError) {
  const Bytes whole = frame_bytes(bytes_of({0x63, 'a', 'b', 'c'}));
  // The frame is nine bytes, five of header and four of body. The cuts end the stream before any
  // byte, inside the header, right after it and inside the body; even the first is an error and
  // not a quiet end of stream.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{5}, size_t{7}}) {
    SCOPED_TRACE(cut);
    SocketPair pair;
    write_bytes(pair.core, std::span(whole).first(cut));
    // Without the close the reader would wait for the remaining bytes instead of failing.
    pair.close_core();
    auto r = read_frame(pair.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "io: failed to fill whole buffer");
  }
}

TEST(WriteFrame, ThePrefaceComesFirstThenHeaderAndDefiniteBody) {
  SocketPair pair;
  ASSERT_TRUE(write_preface(pair.app));
  const CborValue v = CborValue::map({{CborValue::text("b"), make_uint(1)}, {CborValue::text("a"), make_uint(2)},
                                      {CborValue::text("b"), make_uint(3)}});
  ASSERT_TRUE(write_frame(pair.app, v));
  // The length 0x0a is one byte for the map head 0xa3 plus three entries of three bytes each. The
  // entries are neither sorted nor merged: b, a and the second b leave in the order they were
  // given.
  EXPECT_EQ(drain(pair.core), bytes_of({'V', '.', 0x2a, 0x20, 0x00, 0x00, 0x00, 0x0a, 0xa3, 0x61, 'b', 0x01, 0x61,
                                        'a', 0x02, 0x61, 'b', 0x03}));
}

TEST(WriteFrame, WhatIsWrittenReadsBack) {
  SocketPair pair;
  FrameWriter writer(pair.app);
  // Three MiB stays within the body limit but may exceed what the socket buffers, hence the thread
  // that writes while this one reads.
  Bytes big(3 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  const CborValue v = make_map({{"op", make_text("x")}, {"args", make_array({CborValue::bytes(big)})},
                                {"id", make_uint(UINT64_MAX)}, {"neg", make_int(-5)}});
  std::thread t([&] { ASSERT_TRUE(write_frame_locked(writer, v)); });
  auto r = read_frame(pair.core);
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, v);
}

// Long strings go to the socket from the value itself, between pieces of the rest
// of the encoding; the bytes on the wire must be the frame encode_frame makes, at
// the size where borrowing starts, in texts and nested containers, and across more
// pieces than one gathering write takes.
TEST(WriteFrame, FramesWithLongStringsAreWrittenAsEncodeFrameMakesThem) {
  // The cases lie one byte below this size, exactly on it and above it, so they test the boundary
  // only as long as the figure agrees with the size where the writer starts borrowing.
  constexpr size_t kBorrow = 16 * 1024;
  auto bytes = [](size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
    return CborValue::bytes(std::move(b));
  };
  CborValue::Array many;
  // With a head in front of every string these make about 1200 pieces, more than the 1024 Linux
  // takes in one gathering write, so the writer has to carry on after a partial one. The seed
  // differs between neighbours, so strings written in the wrong order would show.
  for (int i = 0; i < 600; ++i) many.push_back(bytes(kBorrow, static_cast<uint8_t>(i)));
  struct Case {
    const char* name;
    CborValue value;
  };
  const Case cases[] = {
      {"just below", make_array({bytes(kBorrow - 1, 1)})},
      {"at the size", make_array({bytes(kBorrow, 2)})},
      {"a long text in a tagged map",
       CborValue::tag(24, make_map({{"t", CborValue::text(std::string(kBorrow + 7, 'x'))}, {"n", make_uint(1)}}))},
      {"long strings side by side and first", make_array({bytes(kBorrow + 1, 3), bytes(kBorrow * 3, 4), make_uint(9)})},
      {"a long string as a map key", CborValue::map({{bytes(kBorrow, 5), make_int(-1)}})},
      {"more pieces than one write takes", CborValue::array(many)},
  };
  for (const auto& c : cases) {
    SocketPair pair;
    FrameWriter writer(pair.app);
    const Bytes expected = encode_frame(c.value).value();
    // The writer ends its side when it is done, so a short frame ends the read.
    std::thread t([&] {
      EXPECT_TRUE(write_frame_locked(writer, c.value)) << c.name;
      ::shutdown(pair.app, SHUT_WR);
    });
    // The raw bytes are collected instead of calling read_frame, since the comparison is about the
    // encoding, and the last case, over nine MiB, is larger than read_frame accepts.
    Bytes got;
    uint8_t buf[65536];
    for (ssize_t n; (n = ::recv(pair.core, buf, sizeof buf, 0)) > 0;) got.insert(got.end(), buf, buf + n);
    t.join();
    EXPECT_TRUE(got == expected) << c.name << ": " << got.size() << " bytes of " << expected.size();
  }
}

TEST(WriteFrame, AGonePeerIsAnIoErrorNotASignal) {
  SocketPair pair;
  pair.close_core();
  auto r = write_frame(pair.app, make_uint(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SdkErrorKind::Io);
  // Writing to a closed socket raises SIGPIPE by default, which would kill the process. The
  // writers must suppress it so that the caller gets EPIPE as an ordinary error.
  EXPECT_EQ(r.error().os_code(), EPIPE);
  FrameWriter writer(pair.app);
  EXPECT_FALSE(write_frame_locked(writer, make_uint(1)));
}

TEST(WriteFrame, ConcurrentWritersNeverInterleaveFrames) {
  SocketPair pair;
  auto writer = std::make_shared<FrameWriter>(pair.app);
  // Both threads send through this one sink and so through the same FrameWriter, which has to keep
  // each frame whole.
  const FrameSink sink = frame_sink_for(writer);
  constexpr int kPerThread = 10000;
  auto send_all = [&](int thread) {
    // Sizes vary so that frames straddle the socket's buffer boundaries.
    for (int i = 0; i < kPerThread; ++i) {
      // The padding runs from 0 to 699 bytes, for example 37 for i = 1 and 3 for i = 19, and is
      // filled with the thread's number so that the reader can tell whose bytes it got.
      Bytes pad(static_cast<size_t>((i * 37) % 700), static_cast<uint8_t>(thread));
      ASSERT_TRUE((*sink)(make_map({{"t", make_uint(thread)}, {"i", make_uint(i)}, {"pad", CborValue::bytes(pad)}})));
    }
  };
  std::thread a(send_all, 1), b(send_all, 2);
  // Indexed by thread number, so slot 0 is unused.
  int next[3] = {0, 0, 0};
  // Reading goes on while the threads write; joining them first would hang once the socket's
  // buffers were full.
  for (int n = 0; n < 2 * kPerThread; ++n) {
    auto r = read_frame(pair.core);
    ASSERT_TRUE(r) << r.error().message();
    const auto t = first_entry(*r, "t")->as_u64().value();
    const auto i = first_entry(*r, "i")->as_u64().value();
    ASSERT_TRUE(t == 1 || t == 2);
    // The two threads may mix in any order, but each one's own frames must arrive in the order
    // sent, with none lost or repeated.
    ASSERT_EQ(i, static_cast<uint64_t>(next[t]++));
    const Bytes& pad = *first_entry(*r, "pad")->as_bytes();
    // Size and fill are worked out again from i and t, so a stray piece of the other thread's
    // frame would be noticed even if the body still decoded.
    ASSERT_EQ(pad.size(), (i * 37) % 700);
    for (uint8_t byte : pad) ASSERT_EQ(byte, t);
  }
  a.join();
  b.join();
  EXPECT_EQ(next[1], kPerThread);
  EXPECT_EQ(next[2], kPerThread);
}

TEST(HandshakeFields, TakeTheFirstEntryOfTheRightSize) {
  const Bytes k31(31, 1), k32(32, 2), k64(64, 3);
  const std::string missing32 = "handshake with vesk-core failed: `pubkey` missing or not 32 bytes";
  struct Case {
    const char* name;
    CborValue message;
    bool ok;
  };
  // The lookup stops at the first "pubkey" entry: if that one has the wrong size, a valid one
  // after it does not help. A key that is not text is passed over. A text of 32 characters is
  // refused although its length fits.
  const Case cases[] = {
      {"32 bytes", make_map({{"pubkey", CborValue::bytes(k32)}}), true},
      {"31 bytes", make_map({{"pubkey", CborValue::bytes(k31)}}), false},
      {"a text", make_map({{"pubkey", make_text(std::string(32, 'a'))}}), false},
      {"absent", make_map({{"other", CborValue::bytes(k32)}}), false},
      {"not a map", make_array({CborValue::bytes(k32)}), false},
      {"first invalid, second valid", make_map({{"pubkey", CborValue::bytes(k31)}, {"pubkey", CborValue::bytes(k32)}}),
       false},
      {"non-text key first",
       CborValue::map({{make_uint(1), CborValue::bytes(k31)}, {make_text("pubkey"), CborValue::bytes(k32)}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get_bytes32_field(c.message, "pubkey");
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) EXPECT_EQ(Bytes(r->begin(), r->end()), k32);
    else EXPECT_EQ(r.error().message(), missing32);
  }
  auto sig = get_sig_field(make_map({{"sig", CborValue::bytes(k64)}}));
  ASSERT_TRUE(sig);
  EXPECT_EQ(Bytes(sig->begin(), sig->end()), k64);
  // A byte string of 32 is valid for a key but not for a signature, and the error names the field
  // and the size it needs.
  auto bad = get_sig_field(make_map({{"sig", CborValue::bytes(k32)}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "handshake with vesk-core failed: `sig` missing or not 64 bytes");
}

}  // namespace frames_test
}  // namespace
}  // namespace vesk::sdk
