// The app stream between an app and a running core, over "unix:" (the vesk-core
// program) and "inproc" (the core started as an embedding starts it): the preface,
// frame versions, empty frames, the size limit, one CBOR item per body, and the lines
// the core prints when it closes a slot. A frame that is read whole reaches app
// authentication, which answers a hello with the core's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "embedded_core.h"

namespace {
namespace app_stream_test {

enum class Link { Unix, Inproc };

// A running core and one app connection to it.
struct AppLink {
  CoreProcess program;
  EmbeddedCore embedded;
  CoreProcess* proc = nullptr;
  int fd = -1;

  explicit AppLink(Link link) {
    if (link == Link::Unix) {
      std::string dir = make_temp_dir();
      program.start({vesk_core_path(), "-n", "-b", "-l", "-p", "0", "-t", "unix:s"}, dir,
                    {"VESK_STUN_HOST=stun.test.invalid"});
      proc = &program;
      if (!program.wait_for_output("ICE off (-n)\n")) return;
      fd = connect_unix_path(dir + "/s");
    } else {
      proc = &embedded.proc;
      if (!embedded.start({"-n", "-b", "-l", "-p", "0", "-t", "inproc"})) return;
      fd = embedded.app_fd;
      embedded.app_fd = -1;
    }
  }
  ~AppLink() {
    if (fd >= 0) close(fd);
  }
};

Bytes map_a1() { return {0xA1, 0x61, 'a', 0x01}; }  // {"a": 1}

// An app's hello {"hello": {"pubkey", "nonce", "name": "t"}}, which the core answers
// with its own; with n, padded by an extra "pad" byte string to a body of exactly n
// bytes (n >= 105).
Bytes hello(size_t n = 0) {
  Bytes b{0xA1, 0x65, 'h', 'e', 'l', 'l', 'o', static_cast<uint8_t>(n ? 0xA4 : 0xA3)};
  for (const char* key : {"pubkey", "nonce"}) {
    b.push_back(static_cast<uint8_t>(0x60 + strlen(key)));
    b.insert(b.end(), key, key + strlen(key));
    b.insert(b.end(), {0x58, 0x20});
    b.resize(b.size() + 32, 0x07);
  }
  b.insert(b.end(), {0x64, 'n', 'a', 'm', 'e', 0x61, 't'});
  if (n) {
    size_t pad = n - b.size() - 9;
    b.insert(b.end(), {0x63, 'p', 'a', 'd', 0x5A, (uint8_t)(pad >> 24), (uint8_t)(pad >> 16), (uint8_t)(pad >> 8),
                       (uint8_t)pad});
    b.resize(n, 0x55);
  }
  return b;
}

// The core's answer to a hello.
bool reads_core_hello(int fd) {
  Bytes body;
  if (!read_frame_body(fd, body)) return false;
  const char key[] = "hello";
  return std::search(body.begin(), body.end(), key, key + 5) != body.end();
}

struct StreamCase {
  const char* name;
  Bytes bytes;                      // written in one write
  std::vector<std::string> lines;   // what the core prints, in order
  bool closes;                      // the core ends the connection
  bool answers = false;             // the core answers with its hello
};

std::vector<StreamCase> stream_cases() {
  return {
      {"preface_and_frame_in_one_write", concat({app_preface(), app_frame(hello())}), {}, false, true},
      {"version_0x21_reads_like_0x20", concat({app_preface(), app_frame(hello(), 0x21)}), {}, false, true},
      {"version_0x22_reads_like_0x20", concat({app_preface(), app_frame(hello(), 0x22)}), {}, false, true},
      {"version_0x23_reads_like_0x20", concat({app_preface(), app_frame(hello(), 0x23)}), {}, false, true},
      {"version_0x24_closes",
       concat({app_preface(), app_frame(map_a1(), 0x24)}),
       {"app_server: Invalid frame version byte 0x24\n"},
       true},
      {"empty_frame_is_skipped", concat({app_preface(), app_frame({}), app_frame(hello())}), {}, false, true},
      {"largest_body_is_taken", concat({app_preface(), app_frame(hello(0x400000))}), {}, false, true},
      {"a_frame_that_is_no_hello_closes",
       concat({app_preface(), app_frame(map_a1())}),
       {"app auth: slot 0: expected hello { pubkey, nonce, name }\n"},
       true},
      {"one_byte_over_the_limit_closes",
       // Refused on its header: the body is never read.
       concat({app_preface(), {0x20, 0x00, 0x40, 0x00, 0x01}, Bytes(1000, 0x55)}),
       {"app_server: Frame too large! 4194305 (max: 4194304)\n"},
       true},
      {"stray_byte_after_the_item_closes",
       concat({app_preface(), app_frame({0xA1, 0x61, 'a', 0x01, 0x00})}),
       {"Payload size mismatch, 4 while expecting 5\n"},
       true},
      {"truncated_item_closes",
       concat({app_preface(), app_frame({0xA2, 0x61, 'a', 0x01})}),
       {"Payload size mismatch, 0 while expecting 4\n"},
       true},
      {"other_protocol_byte_closes",
       concat({{'V', '.', 0x2B}, app_frame(map_a1())}),
       {"App server handshake error, version 2, type 11 (got 0x2b) - require extended protocol 0x2A\n"},
       true},
      {"secure_handshake_closes",
       {'V', '.', 0x18},
       {"Error: App server secure handshake not implemented.\n"},
       true},
  };
}

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class AppStream : public ::testing::TestWithParam<std::tuple<Link, StreamCase>> {};

TEST_P(AppStream, CoreReadsWhatTheAppWrites) {
  auto [link, c] = GetParam();
  AppLink app(link);
  ASSERT_GE(app.fd, 0) << app.proc->out << app.proc->err;
  ASSERT_TRUE(write_all(app.fd, c.bytes));
  for (const std::string& line : c.lines) EXPECT_TRUE(app.proc->wait_for_output(line)) << app.proc->out;
  if (c.answers) { EXPECT_TRUE(reads_core_hello(app.fd)) << app.proc->out; }
  if (c.closes) {
    EXPECT_TRUE(app.proc->wait_for_output("parser → CLOSING")) << app.proc->out;
    EXPECT_TRUE(closed_by_peer(app.fd));
  } else {
    // The slot still reads: a bad header now closes it.
    ASSERT_TRUE(write_all(app.fd, app_frame(map_a1(), 0x0A)));
    EXPECT_TRUE(app.proc->wait_for_output("Invalid frame version byte 0x0a\n")) << app.proc->out;
    EXPECT_TRUE(closed_by_peer(app.fd));
  }
  // The core goes on serving.
  EXPECT_EQ(waitpid(app.proc->pid, nullptr, WNOHANG), 0);
}

INSTANTIATE_TEST_SUITE_P(Frames, AppStream,
                         ::testing::Combine(::testing::Values(Link::Unix, Link::Inproc),
                                            ::testing::ValuesIn(stream_cases())),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == Link::Unix ? "unix_" : "inproc_") +
                                  std::get<1>(info.param).name;
                         });

TEST(AppStreamUnix, AFrameSplitAcrossWritesIsReadWhole) {
  AppLink app(Link::Unix);
  ASSERT_GE(app.fd, 0);
  Bytes all = concat({app_preface(), app_frame(hello(100000)), app_frame(map_a1())});
  // Byte by byte through the header, then the rest.
  for (size_t i = 0; i < 10; i++) ASSERT_TRUE(write_all(app.fd, Bytes{all[i]}));
  ASSERT_TRUE(write_all(app.fd, Bytes(all.begin() + 10, all.end())));
  EXPECT_TRUE(reads_core_hello(app.fd)) << app.proc->out;
  EXPECT_TRUE(app.proc->wait_for_output("app auth: slot 0: expected auth { sig }\n")) << app.proc->out;
}

}  // namespace app_stream_test
}  // namespace
