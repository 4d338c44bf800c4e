// The real program in an empty directory: it writes vesk.conf with its host key, and
// a restart is the same host.
#include "core/config/tests/scratch_core.h"
#include "core/config/vesk_config.h"
#include "core/crypto/vesk_crypto.h"
#include "core/tests/core_process.h"
#include "core/tests/wire_peer.h"

#include "document-store/cbor/cbor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <iterator>

namespace {
namespace core_start_test {

using vesk::CborValue;

const std::vector<std::string> kEnv = {"VESK_STUN_HOST=stun.test.invalid"};

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class CoreStart : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Starts the core until it listens, stops it, and gives its standard output.
  std::string run_once() {
    CoreProcess core;
    core.start({vesk_core_path(), "-n", "-b", "-l", "-p", "0", "-t", "unix:s"}, dir_, kEnv);
    EXPECT_TRUE(core.wait_for_output("Node port ")) << core.out << core.err;
    core.kill_now();
    return core.out;
  }

  CborValue config() {
    auto v = vesk::decode_cbor(read_file(dir_ + "/vesk.conf"));
    EXPECT_TRUE(v && v->is_map());
    return v && v->is_map() ? *v : CborValue::map();
  }

  std::string dir_;
};

TEST_F(CoreStart, EmptyDirectoryThenRestart) {
  std::string first = run_once();
  EXPECT_NE(first.find("Creating new host key\n"), std::string::npos) << first;
  CborValue conf = config();
  ASSERT_TRUE(conf.map_get("version") && conf.map_get("id") && conf.map_get("hostSeed")) << first;
  EXPECT_EQ(*conf.map_get("version")->as_text(), "v0.2.0-45-g1556");
  const vesk::Bytes id = *conf.map_get("id")->as_bytes();
  ASSERT_EQ(id.size(), 32u);
  char line[64];
  std::snprintf(line, sizeof line, "New host id: %02x %02x %02x\n", id[0], id[1], id[2]);
  EXPECT_NE(first.find(line), std::string::npos) << first;
  EXPECT_EQ(std::filesystem::status(dir_ + "/vesk.conf").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  std::string second = run_once();
  EXPECT_EQ(second.find("Creating new host key"), std::string::npos) << second;
  EXPECT_EQ(*config().map_get("id")->as_bytes(), id);
}

TEST_F(CoreStart, ShortSeedMakesANewHost) {
  // {"id": 32 x 0x01, "hostSeed": 31 x 0x02}
  std::vector<uint8_t> conf = {0xbf, 0x62, 'i', 'd', 0x58, 32};
  conf.insert(conf.end(), 32, 0x01);
  conf.insert(conf.end(), {0x68, 'h', 'o', 's', 't', 'S', 'e', 'e', 'd', 0x58, 31});
  conf.insert(conf.end(), 31, 0x02);
  conf.push_back(0xff);
  std::ofstream(dir_ + "/vesk.conf", std::ios::binary).write(reinterpret_cast<const char*>(conf.data()),
                                                               static_cast<std::streamsize>(conf.size()));
  std::string out = run_once();
  EXPECT_NE(out.find("vesk.conf: hostSeed has the wrong length; creating a new host key\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Creating new host key\n"), std::string::npos) << out;
  EXPECT_NE(*config().map_get("id")->as_bytes(), vesk::Bytes(32, 0x01));
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    kept |= e.path().filename().string().rfind("vesk.conf.bad-", 0) == 0 && read_file(e.path()) == conf;
  EXPECT_TRUE(kept) << "the old file is kept beside the new one";
}

// The core's own files as an earlier version or another account left them: files others
// could read end 0600 once the core has started, and another user's symbolic link in a
// file's place is refused with a line that names it, what it leads to left as it was.
TEST_F(CoreStart, LooseOrLinkedFilesEndPrivateOrAreRefused) {
  constexpr uid_t kOtherUid = 65534;
  namespace fs = std::filesystem;
  const TestIdentity own("own", 0x61);
  auto mode_of = [](const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000;
  };
  // The file moved elsewhere and another user's link left in its place; false when
  // only root could hand the link over.
  auto link_away = [&](const fs::path& file, const fs::path& elsewhere) {
    fs::rename(file, elsewhere);
    fs::create_symlink(elsewhere, file);
    return ::chmod(elsewhere.c_str(), 0644) == 0 && ::geteuid() == 0 &&
           ::lchown(file.c_str(), kOtherUid, kOtherUid) == 0;
  };
  const std::string refused = ": a symbolic link of another user (uid 65534), not followed\n";
  struct Case {
    const char* what;
    std::function<bool(const fs::path& dir, const fs::path& elsewhere)> spoil;
    std::string line;  // what the core says; empty: nothing
    std::vector<std::pair<std::string, mode_t>> modes;  // under the case's folder, after the start
  } cases[] = {
      {"files left 0644 by an earlier version",
       [](const fs::path& dir, const fs::path&) {
         return ::chmod((dir / "vesk.conf").c_str(), 0644) == 0 &&
                ::chmod((dir / "vesk_identity_db.cbor").c_str(), 0644) == 0;
       },
       "", {{"core/vesk.conf", 0600}, {"core/vesk_identity_db.cbor", 0600}}},
      {"another user's link as vesk.conf",
       [&](const fs::path& dir, const fs::path& elsewhere) { return link_away(dir / "vesk.conf", elsewhere); },
       "vesk.conf" + refused, {{"elsewhere", 0644}, {"core/vesk.conf", 0600}}},
      {"another user's link as the identity database",
       [&](const fs::path& dir, const fs::path& elsewhere) {
         return link_away(dir / "vesk_identity_db.cbor", elsewhere);
       },
       "vesk_identity_db.cbor" + refused, {{"elsewhere", 0644}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path base = fs::path(dir_) / std::to_string(n++), dir = base / "core", elsewhere = base / "elsewhere";
    fs::create_directories(dir);
    write_identity_db(dir.string(), {{&own, true, {}, {}}});
    CoreProcess first;
    first.start({vesk_core_path(), "-n", "-b", "-l", "-p", "0", "-t", "unix:s"}, dir.string(), kEnv);
    ASSERT_TRUE(first.wait_for_output("Node port ")) << first.out << first.err;
    first.kill_now();
    if (!c.spoil(dir, elsewhere)) continue;
    const std::vector<uint8_t> before = read_file(elsewhere.string());

    CoreProcess again;
    again.start({vesk_core_path(), "-n", "-b", "-l", "-p", "0", "-t", "unix:s"}, dir.string(), kEnv);
    ASSERT_TRUE(again.wait_for_output("Node port ")) << again.out << again.err;
    if (!c.line.empty()) { EXPECT_NE(again.out.find(c.line), std::string::npos) << again.out; }
    again.kill_now();
    for (const auto& [path, mode] : c.modes) EXPECT_EQ(mode_of(base / path), mode) << path;
    if (fs::exists(elsewhere)) { EXPECT_EQ(read_file(elsewhere.string()), before) << "nothing was written through the link"; }
  }
}

// A core that starts with an own identity in its database lists itself as one of that
// identity's hosts, by its host id and name.
class CoreStartWithIdentity : public ScratchCore {};

TEST_F(CoreStartWithIdentity, ThisHostJoinsTheOwnIdentity) {
  vesk_identity own{};
  std::memset(own.uid, 0x61, 32);
  std::strcpy(own.name, "own");
  vesk_identity_store_entry(core_, &own);
  vesk_signer s{};
  uint8_t seed[32] = {7};
  vesk_ed25519_keypair(s.public_key, s.private_key, seed);
  s.has_privkey = 1;
  ASSERT_EQ(vesk_identity_add_signer(core_, own.uid, &s), 0);

  CoreProcess proc;
  proc.start({vesk_core_path(), "-n", "-b", "-l", "-p", "0", "-t", "unix:s"}, dir_, kEnv);
  ASSERT_TRUE(proc.wait_for_output("Node port ")) << proc.out << proc.err;
  proc.kill_now();

  vesk_core* after = new_core();
  ASSERT_EQ(vesk_config_load(after), 0);
  ASSERT_TRUE(after->host_key_present);
  ASSERT_EQ(vesk_identity_db_load(after), 1);
  const vesk_identity_host* h = vesk_identity_find_host(after, own.uid, after->host_id);
  ASSERT_NE(h, nullptr) << proc.out;
  EXPECT_EQ(h->is_public, 1);
  EXPECT_STREQ(h->name, std::string(after->host_name, strnlen(after->host_name, 47)).c_str());
  EXPECT_EQ(vesk_identity_find(after, own.uid)->signer_count, 1u);
}

}  // namespace core_start_test
}  // namespace
