// The app link's error messages and its small helpers.
#include "sdk/sdk_error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace vesk::sdk {
namespace {
namespace sdk_error_test {

TEST(SdkErrorMessage, EachVariantPrintsItsFixedText) {
  using namespace std::chrono_literals;
  struct Case {
    SdkError error;
    std::string message;
  };
  const Case cases[] = {
      {SdkError::io("failed to fill whole buffer"), "io: failed to fill whole buffer"},
      {SdkError::cbor_encode("value too large"), "cbor encode: value too large"},
      {SdkError::cbor_decode("unexpected end of input"), "cbor decode: unexpected end of input"},
      {SdkError::unexpected_frame_version(0x0A), "unexpected frame version 0x0a"},
      {SdkError::unexpected_frame_version(0x21), "unexpected frame version 0x21"},
      {SdkError::unexpected_frame_version(0xFF), "unexpected frame version 0xff"},
      {SdkError::frame_too_large(0x400001), "frame too large (4194305 bytes)"},
      {SdkError::frame_too_large(0xFFFFFFFF), "frame too large (4294967295 bytes)"},
      {SdkError::rpc(404, "Not found"), "rpc error 404: Not found"},
      {SdkError::rpc(-32, "negative"), "rpc error -32: negative"},
      {SdkError::rpc(0, ""), "rpc error 0: "},
      {SdkError::no_data(), "rpc returned no data"},
      {SdkError::decode("invalid type"), "decode: invalid type"},
      {SdkError::timeout(15s), "request timed out after 15s"},
      {SdkError::timeout(250ms), "request timed out after 250ms"},
      {SdkError::timeout(1500ms), "request timed out after 1.5s"},
      {SdkError::disconnected(), "disconnected from vesk-core"},
      {SdkError::handshake_failed("`sig` missing or not 64 bytes"),
       "handshake with vesk-core failed: `sig` missing or not 64 bytes"},
      {SdkError::refused("denied by the user"), "vesk-core refused this app: denied by the user"},
      {SdkError::host_key_changed("0011aabb", "deadbeef"),
       "vesk-core's host key changed (pinned 0011aabb\u2026, now deadbeef\u2026); if Vesk was reset "
       "or replaced on purpose, forget the pinned core and reconnect"},
      {SdkError::credential_error("wrong secret (or tampered slot)"),
       "app credential: wrong secret (or tampered slot)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(SdkErrorMessage, SystemErrorsCarryTheirCodeAndText) {
  const SdkError e = SdkError::io_errno(EPIPE);
  EXPECT_EQ(e.kind(), SdkErrorKind::Io);
  EXPECT_EQ(e.os_code(), EPIPE);
  EXPECT_EQ(e.message(), "io: Broken pipe (os error 32)");
}

TEST(SdkErrorMessage, HostKeyChangedUsesOneEllipsisCharacter) {
  const std::string m = SdkError::host_key_changed("a", "b").message();
  EXPECT_NE(m.find("a\xE2\x80\xA6, now b\xE2\x80\xA6)"), std::string::npos);
  EXPECT_EQ(m.find("..."), std::string::npos);
}

TEST(HexHelpers, LowerCaseDigitsHighNibbleFirst) {
  const uint8_t bytes[] = {0x00, 0xff, 0x0a, 0xa0};
  EXPECT_EQ(hex_lower(std::span(bytes, 2)), "00ff");
  EXPECT_EQ(hex_lower(bytes), "00ff0aa0");
  EXPECT_EQ(hex_lower({}), "");
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0xc0 + i);
  EXPECT_EQ(key_prefix_hex(key), "c0c1c2c3");
}

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("sdk-atomic-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    std::filesystem::remove_all(dir_);
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir_;
};

TEST_F(AtomicWrite, TemporarySiblingReplacesTheExtension) {
  struct Case {
    std::string target, temp;
  };
  const Case cases[] = {
      {"/v/app-credential.cbor", "/v/app-credential.tmp"},
      {"/v/core-pin.cbor", "/v/core-pin.tmp"},
      {"/v/archive.tar.gz", "/v/archive.tar.tmp"},
      {"/v/noext", "/v/noext.tmp"},
      {"/v.d/noext", "/v.d/noext.tmp"},
      {"/v/.hidden", "/v/.hidden.tmp"},
      {"plain.cbor", "plain.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(atomic_temp_path(c.target), c.temp) << c.target;
}

TEST_F(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  const auto target = dir_ / "core-pin.cbor";
  const uint8_t first[] = {1, 2, 3};
  const uint8_t second[] = {9};
  ASSERT_TRUE(write_file_atomic(target, first));
  ASSERT_TRUE(write_file_atomic(target, second));
  EXPECT_EQ(read(target), "\x09");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "core-pin.tmp"));
}

TEST_F(AtomicWrite, ReusesATemporaryFileLeftByAnEarlierFailure) {
  const auto target = dir_ / "app-credential.cbor";
  std::ofstream(dir_ / "app-credential.tmp") << "stale leftover that is longer";
  const uint8_t bytes[] = {'o', 'k'};
  ASSERT_TRUE(write_file_atomic(target, bytes));
  EXPECT_EQ(read(target), "ok");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "app-credential.tmp"));
}

TEST_F(AtomicWrite, FailuresNameThePathConcerned) {
  // The temporary file cannot be created in a missing folder.
  const auto missing = dir_ / "absent" / "core-pin.cbor";
  auto r = write_file_atomic(missing, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, (dir_ / "absent" / "core-pin.tmp").string());
  EXPECT_EQ(r.error().message(), (dir_ / "absent" / "core-pin.tmp").string() + ": No such file or directory");

  // The rename fails when the target is a non-empty folder: the error names the target.
  const auto target = dir_ / "occupied.cbor";
  std::filesystem::create_directories(target / "inside");
  r = write_file_atomic(target, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, target.string());
}

}  // namespace sdk_error_test
}  // namespace
}  // namespace vesk::sdk
