// The app handshake against a scripted core on the other end of a socket pair: the
// core checks the app's signature and sends what each case needs after the hello.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sodium.h>
#include <thread>

#include "sdk/app_handshake.h"
#include "sdk/cbor_util.h"
#include "sdk_test_support.h"

namespace vesk::sdk {
namespace {
namespace app_handshake_test {

namespace fs = std::filesystem;
using testing::SocketPair;

// Runs app_auth_handshake on one end of a socket pair while a FakeCore plays the core on a thread
// at the other end. The fake core reads the app's hello and auth, checks the app's signature, then
// sends the messages that the test's script builds from what it saw. run_handshake joins both
// sides and returns the app's result, the core's view and the statuses the observer got, so a test
// compares the two ends after the thread has finished. The later tests pass an opened vault
// instead of a bare key, to check when the core's host key is pinned on disk.
std::array<uint8_t, 32> seed_of(uint8_t b) {
  std::array<uint8_t, 32> s{};
  s.fill(b);
  return s;
}

// What the scripted core saw of the app.
struct CoreView {
  // Stays false when the run stops before the app's auth arrives, so a true value proves that a
  // signature was received and verified.
  bool app_signature_ok = false;
  CborValue auth;
  // Empty unless the app answered the script's messages with one more frame; a handshake that
  // fails on the app's side leaves it empty.
  std::optional<CborValue> ready;
  std::array<uint8_t, 32> core_nonce{}, app_nonce{}, app_key{};
  std::string name;
};

// One scripted core: answers the hello with its host key (a bad nonce or no hello when
// asked), then sends each message that script builds from the transcript digest.
struct FakeCore {
  SigningKey host = signing_key_from_seed(seed_of(0xC0));
  // Called once the app's auth has been read, with the values of this very run, so it can sign the
  // right transcript or a deliberately altered one. It must be set before such a run: calling an
  // empty std::function throws, and on the core's thread that would end the program.
  std::function<std::vector<CborValue>(const FakeCore&, const CoreView&)> script;
  std::optional<CborValue> hello_override;

  // Signs what the given view says, not what was really exchanged. A script can therefore pass a
  // changed copy of the view to get a genuine signature by the host key over the wrong transcript.
  std::array<uint8_t, 64> core_sig(const CoreView& v) const {
    auto d = auth_transcript_hash(kCoreAuthLabel, v.core_nonce, v.app_nonce, host.public_key, v.app_key, v.name);
    return sign_digest(host, d);
  }
  // The outer map has the single entry "auth", so a test can reach the inner map at index 0 and
  // add fields to it.
  CborValue signed_status(const CoreView& v, const char* status) const {
    return make_map({{"auth", make_map({{"sig", CborValue::bytes(core_sig(v))}, {"status", make_text(status)}})}});
  }

  // Follows the app's order of sending: preface, hello, auth, then ready. A read or write that
  // fails ends the run early and returns what was gathered so far, which is how the thread
  // finishes when the app gives up midway.
  CoreView run(int fd) const {
    CoreView v;
    uint8_t preface[3];
    // The three preface bytes come before the first frame and must be taken off the stream first,
    // or read_frame would take them for the start of the hello.
    if (::read(fd, preface, 3) != 3) return v;
    auto hello = read_frame(fd);
    if (!hello) return v;
    const CborValue* h = hello->map_get("hello");
    v.app_key = *get_bytes32_field(*h, "pubkey");
    v.app_nonce = *get_bytes32_field(*h, "nonce");
    v.name = *h->map_get("name")->as_text();
    // A fixed nonce is enough here, because the app mixes in whatever nonce the hello carries.
    v.core_nonce.fill(0x4e);
    // An override changes only what is sent: host and core_nonce keep their own values. The
    // transcript computed below then need not match the app's, so tests that use an override look
    // at the app's error and not at app_signature_ok.
    if (hello_override) {
      (void)write_frame(fd, *hello_override);
    } else {
      (void)write_frame(fd, make_map({{"hello", make_map({{"pubkey", CborValue::bytes(host.public_key)},
                                                          {"nonce", CborValue::bytes(v.core_nonce)},
                                                          {"role", make_text("core")}})}}));
    }
    auto auth = read_frame(fd);
    if (!auth) return v;
    v.auth = *auth;
    auto sig = get_sig_field(*auth->map_get("auth"));
    // Takes the same fields in the same order as core_sig and differs only in the label, which
    // ties a signature to the side that made it.
    auto d = auth_transcript_hash(kAppAuthLabel, v.core_nonce, v.app_nonce, host.public_key, v.app_key, v.name);
    // The message verified is the 32-byte digest itself. A missing signature gives false through
    // the short circuit, before the pointer is used.
    v.app_signature_ok = sig && crypto_sign_verify_detached(sig->data(), d.data(), 32, v.app_key.data()) == 0;
    const std::vector<CborValue> messages = script(*this, v);
    if (messages.empty()) return v;  // the core hangs up
    // The app may already have rejected an earlier message and closed its end, so a failed write
    // just ends the run.
    for (const CborValue& m : messages)
      if (!write_frame(fd, m)) return v;
    auto ready = read_frame(fd);
    if (ready) v.ready = *ready;
    return v;
  }
};

CborValue ready_signal() { return make_map({{"type", make_text("signal")}, {"signal", make_text("ready")}}); }
// Has no sig field, so the app accepts it only after a signed status has authenticated the core.
CborValue unsigned_status(const char* status) { return make_map({{"auth", make_map({{"status", make_text(status)}})}}); }

// Filled from both sides of the socket pair; it is complete once run_handshake has joined the
// core's thread.
struct Outcome {
  std::expected<void, SdkError> result;
  CoreView core;
  std::vector<AuthStatus> seen;
};

// The credential is taken by value and moved into the options, so a caller that passes a named key
// can still use its own copy afterwards.
Outcome run_handshake(const FakeCore& core, CredentialChoice credential, const std::string& name = "Notes") {
  SocketPair pair;
  Outcome out;
  // The core needs its own thread because both sides block on reads of each other's messages.
  // Closing its end after run gives the app an end of stream instead of an endless wait.
  std::thread t([&] {
    out.core = core.run(pair.core);
    pair.close_core();
  });
  ConnectOptions options;
  options.credential = std::move(credential);
  options.protocols = {"dashboard", "sync"};
  options.admin = true;
  options.observer = std::make_shared<const std::function<void(const AuthStatus&)>>(
      [&](const AuthStatus& s) { out.seen.push_back(s); });
  out.result = app_auth_handshake(pair.app, name, options);
  // Must come before the join: after a failed handshake the core may still be waiting in
  // read_frame, and only the close lets that read return.
  pair.close_app();
  t.join();
  return out;
}

CredentialChoice given_key() { return std::make_shared<const SigningKey>(signing_key_from_seed(seed_of(0xA1))); }

TEST(AppHandshake, ApprovedAtOnceEndsWithReady) {
  FakeCore core;
  // The first message is of no known kind and must be passed over without failing the handshake.
  core.script = [](const FakeCore& c, const CoreView& v) {
    return std::vector<CborValue>{make_map({{"note", make_text("skipped")}}), c.signed_status(v, "approved"),
                                  ready_signal()};
  };
  auto out = run_handshake(core, given_key());
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_TRUE(out.core.app_signature_ok);
  EXPECT_EQ(out.core.name, "Notes");
  // An approval that comes at once, with no pending before it, is not reported to the observer.
  // The next test shows that it is reported after a pending.
  EXPECT_TRUE(out.seen.empty());
  ASSERT_TRUE(out.core.ready);
  EXPECT_EQ(*out.core.ready, make_map({{"ready", CborValue::boolean(true)}}));
  EXPECT_EQ(*out.core.auth.map_get("protocols"), make_array({make_text("dashboard"), make_text("sync")}));
  EXPECT_EQ(*out.core.auth.map_get("permissions"), make_map({{"admin", CborValue::boolean(true)}}));
}

TEST(AppHandshake, PendingThenApprovedIsToldToTheObserver) {
  FakeCore core;
  core.script = [](const FakeCore& c, const CoreView& v) {
    // Only the first status is signed. Once it has proved the core's identity, the later ones are
    // accepted without a signature.
    return std::vector<CborValue>{c.signed_status(v, "pending"), unsigned_status("pending"),
                                  unsigned_status("approved"), ready_signal()};
  };
  auto key = given_key();
  auto out = run_handshake(core, key);
  ASSERT_TRUE(out.result) << out.result.error().message();
  const auto app_id = compute_app_id(*std::get<std::shared_ptr<const SigningKey>>(key));
  ASSERT_EQ(out.seen.size(), 3u);
  EXPECT_EQ(out.seen[0].kind, AuthStatus::Kind::Pending);
  EXPECT_EQ(out.seen[1].kind, AuthStatus::Kind::Pending);
  EXPECT_EQ(out.seen[2].kind, AuthStatus::Kind::Approved);
  for (const AuthStatus& s : out.seen) EXPECT_EQ(s.app_id, app_id);
}

// Each case: what the core sends after the app's auth, and the error the app reports.
TEST(AppHandshake, FailuresAfterTheHello) {
  using Script = std::function<std::vector<CborValue>(const FakeCore&, const CoreView&)>;
  // A null error marks the case where only the kind of the error is compared, not its text.
  struct Case {
    const char* name;
    Script script;
    const char* error;
  } cases[] = {
      {"denied with reason",
       [](const FakeCore& c, const CoreView& v) {
         CborValue m = c.signed_status(v, "denied");
         // Index 0 is the "auth" entry; the reason goes into its inner map beside sig and status,
         // and ends up in the error text. Without it the text falls back to "denied".
         m.as_map()->at(0).second.as_map()->emplace_back(make_text("reason"), make_text("denied by the user"));
         return std::vector<CborValue>{m};
       },
       "vesk-core refused this app: denied by the user"},
      {"denied without reason",
       [](const FakeCore& c, const CoreView& v) { return std::vector<CborValue>{c.signed_status(v, "denied")}; },
       "vesk-core refused this app: denied"},
      {"ready first", [](const FakeCore&, const CoreView&) { return std::vector<CborValue>{ready_signal()}; },
       "handshake with vesk-core failed: ready before the core authenticated"},
      {"unsigned first status",
       [](const FakeCore&, const CoreView&) { return std::vector<CborValue>{unsigned_status("approved")}; },
       "handshake with vesk-core failed: `sig` missing or not 64 bytes"},
      {"forged signature",
       [](const FakeCore& c, const CoreView& v) {
         // The host key really signs this, but over the name "Other" while the app announced
         // "Notes", so the digests differ and verification must fail.
         CoreView other = v;
         other.name = "Other";
         CborValue m = c.signed_status(other, "approved");
         return std::vector<CborValue>{m};
       },
       "handshake with vesk-core failed: the core's signature does not verify"},
      {"status missing",
       [](const FakeCore& c, const CoreView& v) {
         // The signature is valid here, which leaves the absent status as the only fault to
         // report.
         return std::vector<CborValue>{make_map({{"auth", make_map({{"sig", CborValue::bytes(c.core_sig(v))}})}})};
       },
       "handshake with vesk-core failed: status missing"},
      {"unknown status",
       [](const FakeCore& c, const CoreView& v) { return std::vector<CborValue>{c.signed_status(v, "maybe")}; },
       "handshake with vesk-core failed: unknown status `maybe`"},
      {"closed", [](const FakeCore&, const CoreView&) { return std::vector<CborValue>{}; }, nullptr},
  };
  for (const Case& c : cases) {
    FakeCore core;
    core.script = c.script;
    auto out = run_handshake(core, given_key());
    ASSERT_FALSE(out.result) << c.name;
    if (c.error) {
      EXPECT_EQ(out.result.error().message(), c.error) << c.name;
    } else {
      EXPECT_EQ(out.result.error().kind(), SdkErrorKind::Io) << c.name;
    }
  }
}

TEST(AppHandshake, DenialIsToldToTheObserver) {
  FakeCore core;
  core.script = [](const FakeCore& c, const CoreView& v) {
    // The denial is unsigned but follows a signed pending, so it counts. As it has no reason, the
    // observer's cause is the plain word "denied".
    return std::vector<CborValue>{c.signed_status(v, "pending"), unsigned_status("denied")};
  };
  auto out = run_handshake(core, given_key());
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().kind(), SdkErrorKind::Refused);
  ASSERT_EQ(out.seen.size(), 2u);
  EXPECT_EQ(out.seen[1].kind, AuthStatus::Kind::Denied);
  EXPECT_EQ(out.seen[1].cause, "denied");
}

TEST(AppHandshake, BadHellos) {
  // One byte short of the 32 that a nonce needs.
  const std::array<uint8_t, 31> short_nonce{};
  struct Case {
    const char* name;
    CborValue hello;
    const char* error;
  } cases[] = {
      {"not a hello", make_map({{"auth", make_map({})}}), "handshake with vesk-core failed: expected the core's hello"},
      {"not a map", make_text("hello"), "handshake with vesk-core failed: expected the core's hello"},
      {"short nonce",
       make_map({{"hello", make_map({{"pubkey", CborValue::bytes(seed_of(1))}, {"nonce", CborValue::bytes(short_nonce)}})}}),
       "handshake with vesk-core failed: `nonce` missing or not 32 bytes"},
      {"no pubkey", make_map({{"hello", make_map({{"nonce", CborValue::bytes(seed_of(1))}})}}),
       "handshake with vesk-core failed: `pubkey` missing or not 32 bytes"},
  };
  for (const Case& c : cases) {
    FakeCore core;
    core.hello_override = c.hello;
    // The app should stop at the hello; the empty script only keeps the function callable should
    // an auth arrive.
    core.script = [](const FakeCore&, const CoreView&) { return std::vector<CborValue>{}; };
    auto out = run_handshake(core, given_key());
    ASSERT_FALSE(out.result) << c.name;
    EXPECT_EQ(out.result.error().message(), c.error) << c.name;
  }
}

TEST(AppHandshake, AnInvalidHostKeyIsNamed) {
  FakeCore core;
  std::array<uint8_t, 32> bad{};
  bad.fill(0xff);
  // Ed25519 stores y with the lowest byte first and the sign of x in the top bit of the last byte.
  // With that bit clear, y is 18 above p = 2^255 - 19.
  bad[31] = 0x7f;  // y = 2^255 - 1: not a field element below p
  core.hello_override =
      make_map({{"hello", make_map({{"pubkey", CborValue::bytes(bad)}, {"nonce", CborValue::bytes(seed_of(2))}})}});
  core.script = [](const FakeCore&, const CoreView&) {
    // The signature is all zeros too, yet the expected error names the key, so the key has to be
    // judged before a signature failure is reported.
    return std::vector<CborValue>{
        make_map({{"auth", make_map({{"sig", CborValue::bytes(std::array<uint8_t, 64>{})}, {"status", make_text("approved")}})}})};
  };
  auto out = run_handshake(core, given_key());
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message(), "handshake with vesk-core failed: the core's host key is not a valid Ed25519 key");
}

TEST(AppHandshake, AutomaticCredentialIsRefusedBeforeSending) {
  SocketPair pair;
  ConnectOptions options;
  auto r = app_auth_handshake(pair.app, "Notes", options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "app credential: no credential (connect options not resolved)");
  pair.close_app();
  uint8_t b;
  // Zero means end of stream with nothing before it: not even the preface was written. The app's
  // end must be closed first, or this read would block.
  EXPECT_EQ(::read(pair.core, &b, 1), 0);
}

TEST(ReadySignal, WhatCounts) {
  // The cases fix three rules: extra keys are ignored, texts must match exactly, and of repeated
  // keys the last one counts, so "x" then "ready" is ready but the reverse is not.
  struct Case {
    CborValue message;
    bool ready;
  } cases[] = {
      {ready_signal(), true},
      {make_map({{"type", make_text("signal")}, {"signal", make_text("ready")}, {"extra", make_int(1)}}), true},
      {make_map({{"type", make_text("signal")}, {"signal", make_text("ready ")}}), false},
      {make_map({{"type", make_text("event")}, {"signal", make_text("ready")}}), false},
      {make_map({{"type", make_text("signal")}, {"signal", make_text("x")}, {"signal", make_text("ready")}}), true},
      {make_map({{"type", make_text("signal")}, {"signal", make_text("ready")}, {"signal", make_text("x")}}), false},
      {make_array({make_text("signal"), make_text("ready")}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_ready_signal(c.message), c.ready) << describe_value(c.message);
}

// Pinning through an opened vault: first use pins, the same core passes, another
// core is refused with both key prefixes and the pin stays.
class PinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name depends on the process alone, so the tests of this fixture share the directory in
    // turn; it is emptied before and after each one.
    root = fs::temp_directory_path() / ("vesk-pin-" + std::to_string(::getpid()));
    fs::remove_all(root);
    ::setenv("VESK_APPS_DIR", root.c_str(), 1);
    ::setenv("VESK_KEYSTORE", "off", 1);
    // Reads the two variables set above, so they must come first. The vault it returns is what the
    // tests hand to run_handshake as the credential.
    auto choice = open_app_vault(AutomaticCredential{}, "Notes");
    ASSERT_TRUE(choice) << choice.error().message();
    vault = std::get<std::shared_ptr<const AppVault>>(*choice);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
  std::shared_ptr<const AppVault> vault;
};

FakeCore approving_core(uint8_t host_seed) {
  FakeCore core;
  core.host = signing_key_from_seed(seed_of(host_seed));
  // Uses the core passed in as an argument instead of capturing the local one, which is gone once
  // this function returns.
  core.script = [](const FakeCore& c, const CoreView& v) {
    return std::vector<CborValue>{c.signed_status(v, "approved"), ready_signal()};
  };
  return core;
}

TEST_F(PinTest, FirstUsePinsThenAnotherCoreIsRefused) {
  const FakeCore first = approving_core(0xC1);
  auto a = run_handshake(first, vault);
  ASSERT_TRUE(a.result) << a.result.error().message();
  auto pin = read_core_pin(*vault);
  ASSERT_TRUE(pin && *pin);
  EXPECT_EQ(**pin, first.host.public_key);
  // The second run with the same core must leave this time unchanged, which shows that a matching
  // pin is compared and not written again.
  const auto pinned_time = fs::last_write_time(root / "Notes" / "core-pin.cbor");

  auto b = run_handshake(first, vault);
  ASSERT_TRUE(b.result) << b.result.error().message();
  EXPECT_EQ(fs::last_write_time(root / "Notes" / "core-pin.cbor"), pinned_time);

  const FakeCore other = approving_core(0xC2);
  auto c = run_handshake(other, vault);
  ASSERT_FALSE(c.result);
  EXPECT_EQ(c.result.error().kind(), SdkErrorKind::HostKeyChanged);
  // The pinned key's prefix comes first and the offered key's second.
  EXPECT_EQ(c.result.error().text(), key_prefix_hex(first.host.public_key));
  EXPECT_EQ(c.result.error().second_text(), key_prefix_hex(other.host.public_key));
  const std::string msg = c.result.error().message();
  EXPECT_NE(msg.find(key_prefix_hex(first.host.public_key)), std::string::npos) << msg;
  EXPECT_NE(msg.find(key_prefix_hex(other.host.public_key)), std::string::npos) << msg;
  ASSERT_EQ(c.seen.size(), 1u);
  EXPECT_EQ(c.seen[0].kind, AuthStatus::Kind::HostKeyChanged);
  auto still = read_core_pin(*vault);
  ASSERT_TRUE(still && *still);
  EXPECT_EQ(**still, first.host.public_key);
}

TEST_F(PinTest, AForgedCoreNeverPins) {
  FakeCore forged = approving_core(0xC3);
  forged.script = [](const FakeCore& c, const CoreView& v) {
    CoreView other = v;
    // The nonce no longer matches the one the app sent, so the signature fails. The host key has
    // arrived in the hello by then, and must not be pinned before it is proved.
    other.app_nonce.fill(0);
    return std::vector<CborValue>{c.signed_status(other, "approved"), ready_signal()};
  };
  auto out = run_handshake(forged, vault);
  ASSERT_FALSE(out.result);
  EXPECT_FALSE(fs::exists(root / "Notes" / "core-pin.cbor"));
}

TEST_F(PinTest, AGivenKeyNeverPins) {
  auto out = run_handshake(approving_core(0xC4), given_key());
  ASSERT_TRUE(out.result) << out.result.error().message();
  // SetUp has already created the vault directory for "Notes", so the missing file shows that no
  // pin was written, not that there was no place for it.
  EXPECT_FALSE(fs::exists(root / "Notes" / "core-pin.cbor"));
}

}  // namespace app_handshake_test
}  // namespace
}  // namespace vesk::sdk
