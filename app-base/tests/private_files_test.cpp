// What the application leaves on disk is the user's alone, whatever the umask: under
// umask 022 every folder it creates is 0700 and every key and database file 0600. An
// existing folder of another user, or one that others can write to, is refused before
// anything in it is read, and so is a key file that is not the user's own 0600 file.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app-base/app_secrets.h"
#include "app-base/databases.h"
#include "app-base/services.h"
#include "document-store/sqlite/sqlite.h"
#include "keys/keys.h"
#include "platform/platform.h"

namespace vesk::app_base {
namespace {
namespace private_files_test {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 01000;  // not there: matches no mode below
  return st.st_mode & 07777;
}

// Another user's uid: nobody's.
constexpr uid_t kOtherUid = 65534;

class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask = ::umask(022);
    char tmpl[] = "/tmp/vesk-private-XXXXXX";
    root = mkdtemp(tmpl);
    ::setenv("VESK_KEYSTORE", "off", 1);
  }
  void TearDown() override {
    ::umask(old_umask);
    fs::remove_all(root);
  }
  std::expected<SharedVault, std::string> secrets(const fs::path& dir) {
    testing::internal::CaptureStderr();
    auto v = init_app_secrets(dir.string(), "Vesk");
    testing::internal::GetCapturedStderr();
    return v;
  }
  // A folder that another user owns: one of ours handed to nobody when this process
  // runs as root, else a system folder (root's).
  std::pair<fs::path, uid_t> foreign_folder() {
    if (::geteuid() != 0) return {"/usr", 0};
    const fs::path dir = root / "foreign";
    fs::create_directories(dir);
    if (::chown(dir.c_str(), kOtherUid, kOtherUid) != 0) ADD_FAILURE() << "chown " << dir;
    return {dir, kOtherUid};
  }
  mode_t old_umask = 0;
  fs::path root;
};

TEST_F(PrivateFiles, EverythingCreatedIsTheUsersAlone) {
  const fs::path core = root / "home" / ".vesk" / "core";
  const fs::path state = root / "share" / "dev.vesk.dashboard";
  auto vault = secrets(core);
  ASSERT_TRUE(vault) << vault.error();
  auto services = open_services_store(core.string(), *vault, nullptr, nullptr);
  ASSERT_TRUE(services) << services.error();
  ASSERT_TRUE(platform::ensure_private_dir(state.string()));
  keys::Subkey rendered_key = keys::derive_subkey((*vault)->master_key, "rendered");
  auto rendered = open_rendered_db((state / "rendered.db").string(), rendered_key.span()).get();
  ASSERT_TRUE(rendered) << rendered.error();
  keys::Subkey progress_key = keys::derive_subkey((*vault)->master_key, "sync_progress");
  auto progress = open_with_wal((core / "sync_progress.db").string(), progress_key.span());
  ASSERT_TRUE(progress) << progress.error().text();
  // A first write brings the write-ahead log and its index into being.
  for (sqlite3* db : {rendered->connection->db(), progress->get()})
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (x)", nullptr, nullptr, nullptr), SQLITE_OK);

  struct Expect {
    fs::path path;
    mode_t mode;
  };
  const Expect table[] = {
      {root / "home", 0700},  // missing parents too
      {root / "home" / ".vesk", 0700},
      {core, 0700},
      {core / "keyslots.cbor", 0600},
      {core / "keyslots.key", 0600},
      {core / "app-credential.cbor", 0600},
      {core / "ds.db", 0600},
      {core / "sync_progress.db", 0600},
      {core / "sync_progress.db-wal", 0600},
      {core / "sync_progress.db-shm", 0600},
      {state, 0700},
      {state / "rendered.db", 0600},
      {state / "rendered.db-wal", 0600},
      {state / "rendered.db-shm", 0600},
  };
  for (const Expect& e : table) EXPECT_EQ(mode_of(e.path), e.mode) << e.path;
}

// Files an earlier version left readable by others are narrowed when they are opened
// again, with the companions the database library keeps beside them.
TEST_F(PrivateFiles, WiderFilesOfThisUserAreNarrowedOnOpen) {
  const fs::path core = root / "core";
  auto vault = secrets(core);
  ASSERT_TRUE(vault) << vault.error();
  ASSERT_TRUE(open_services_store(core.string(), *vault, nullptr, nullptr));
  std::ofstream(core / "ds.db-journal") << "";
  fs::permissions(core / "ds.db", fs::perms(0644));
  fs::permissions(core / "ds.db-journal", fs::perms(0644));
  ASSERT_TRUE(platform::prepare_private_file((core / "ds.db").string()));
  EXPECT_EQ(mode_of(core / "ds.db"), 0600u);
  EXPECT_EQ(mode_of(core / "ds.db-journal"), 0600u);
}

// What an earlier version, the user or another account left in the program's places,
// as the program starts again: its core folder (key-slot file, credential, ds.db) and
// its state folder (rendered.db) end the user's alone, or the start is refused with a
// message; another user's symbolic link is never followed, so what it leads to stays
// as it was.
TEST_F(PrivateFiles, LooseOrLinkedFoldersAndFilesEndPrivateOrAreRefused) {
  // Opens everything in the two folders as the program's start does: the first refusal.
  auto start = [&](const fs::path& core, const fs::path& state) -> std::string {
    auto vault = secrets(core);
    if (!vault) return vault.error();
    auto services = open_services_store(core.string(), *vault, nullptr, nullptr);
    if (!services) return services.error();
    if (auto made = platform::ensure_private_dir(state.string()); !made) return made.error();
    keys::Subkey key = keys::derive_subkey((*vault)->master_key, "rendered");
    auto rendered = open_rendered_db((state / "rendered.db").string(), key.span()).get();
    if (!rendered) return rendered.error();
    return "";
  };
  // A symbolic link at `at` to `to`, handed to the other user; false when only root could.
  auto foreign_link = [](const fs::path& to, const fs::path& at) {
    fs::create_symlink(to, at);
    return ::geteuid() == 0 && ::lchown(at.c_str(), kOtherUid, kOtherUid) == 0;
  };
  struct Case {
    const char* what;
    // Spoils the two folders the program made before, elsewhere what a link leads to;
    // false when this user cannot arrange it.
    std::function<bool(const fs::path& core, const fs::path& state, const fs::path& elsewhere)> spoil;
    std::string refusal;  // a part of the message; empty: the start goes on
    std::vector<std::pair<std::string, mode_t>> modes;  // paths under the case's root, after the start
  };
  const std::string link_refused = "a symbolic link of another user (uid " + std::to_string(kOtherUid) + "), not followed";
  const std::vector<Case> cases = {
      {"a group-writable core folder",
       [](const fs::path& core, const fs::path&, const fs::path&) { return ::chmod(core.c_str(), 0770) == 0; }, "",
       {{"core", 0700}, {"core/keyslots.cbor", 0600}, {"core/ds.db", 0600}}},
      {"folders and files left 0755 and 0644 by an earlier version",
       [](const fs::path& core, const fs::path& state, const fs::path&) {
         bool ok = ::chmod(core.c_str(), 0755) == 0 && ::chmod(state.c_str(), 0755) == 0;
         // The key file itself stays 0600: one that others could read is refused (below).
         for (const char* f : {"keyslots.cbor", "app-credential.cbor", "ds.db"})
           ok = ok && ::chmod((core / f).c_str(), 0644) == 0;
         return ok && ::chmod((state / "rendered.db").c_str(), 0644) == 0;
       },
       "",
       {{"core", 0700},
        {"core/keyslots.cbor", 0600},
        {"core/app-credential.cbor", 0600},
        {"core/ds.db", 0600},
        {"state", 0700},
        {"state/rendered.db", 0600}}},
      {"another user's link as the core folder",
       [&](const fs::path& core, const fs::path&, const fs::path& elsewhere) {
         fs::rename(core, elsewhere);
         return ::chmod(elsewhere.c_str(), 0755) == 0 && foreign_link(elsewhere, core);
       },
       link_refused, {{"elsewhere", 0755}}},
      {"another user's link as the key-slot file",
       [&](const fs::path& core, const fs::path&, const fs::path& elsewhere) {
         fs::rename(core / "keyslots.cbor", elsewhere);
         return ::chmod(elsewhere.c_str(), 0644) == 0 && foreign_link(elsewhere, core / "keyslots.cbor");
       },
       "keyslots.cbor: " + link_refused, {{"elsewhere", 0644}}},
      {"another user's link as the state folder",
       [&](const fs::path&, const fs::path& state, const fs::path& elsewhere) {
         fs::rename(state, elsewhere);
         return ::chmod(elsewhere.c_str(), 0755) == 0 && foreign_link(elsewhere, state);
       },
       link_refused, {{"elsewhere", 0755}}},
      {"a link as ds.db", [&](const fs::path& core, const fs::path&, const fs::path& elsewhere) {
         fs::rename(core / "ds.db", elsewhere);
         return ::chmod(elsewhere.c_str(), 0644) == 0 && foreign_link(elsewhere, core / "ds.db");
       },
       "ds.db: a symbolic link", {{"elsewhere", 0644}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path base = root / c.what;
    const fs::path core = base / "core", state = base / "state", elsewhere = base / "elsewhere";
    ASSERT_EQ(start(core, state), "");
    if (!c.spoil(core, state, elsewhere)) continue;  // another owner needs root
    const std::string refused = start(core, state);
    if (c.refusal.empty())
      EXPECT_EQ(refused, "");
    else
      EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;
    for (const auto& [path, mode] : c.modes) EXPECT_EQ(mode_of(base / path), mode) << path;
  }
}

// A folder in the way: each opening refuses it with the reason, and writes nothing in it.
TEST_F(PrivateFiles, AForeignOrOpenFolderIsRefused) {
  const auto [foreign, owner] = foreign_folder();
  const fs::path open = root / "open", file = root / "file";
  fs::create_directories(open);
  fs::permissions(open, fs::perms(0777));
  std::ofstream(file) << "x";
  struct Case {
    fs::path dir;
    std::string reason;
  };
  const Case cases[] = {
      {foreign, "owned by another user (uid " + std::to_string(owner) + ")"},
      {open, "writable by other users"},
      {file, "not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string dir = c.dir.string();
    auto vault = secrets(c.dir);
    ASSERT_FALSE(vault);
    EXPECT_EQ(vault.error(), "create state dir " + dir + ": " + c.reason);
    auto opened = sdk::open_or_create_vault(dir, "Vesk");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), dir + ": " + c.reason);
    auto store = open_document_store(dir, nullptr, nullptr, std::nullopt).get();
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), "create state dir: " + c.reason);
    ServicesConfig config;
    config.mode = EmbeddedMode{{"dashboard"}, std::vector<std::string>{"-t", "inproc"}};
    config.dir = dir;
    config.app_name = "Dashboard";
    auto started = start_services(config);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "create state dir " + dir + ": " + c.reason);
    EXPECT_FALSE(fs::exists(c.dir / "keyslots.cbor"));
    EXPECT_FALSE(fs::exists(c.dir / "ds.db"));
  }
}

// A core directory in /tmp that another user made, with a key-slot file and a key file
// planted in it: the start refuses the folder instead of unlocking with their key.
TEST_F(PrivateFiles, APlantedVaultInAForeignFolderIsNotUsed) {
  const fs::path planted = root / "vesk-core";
  ASSERT_TRUE(secrets(planted));  // the other user's vault, made as this user first
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  for (const auto& entry : fs::directory_iterator(planted)) ASSERT_EQ(::chown(entry.path().c_str(), kOtherUid, kOtherUid), 0);
  ASSERT_EQ(::chown(planted.c_str(), kOtherUid, kOtherUid), 0);
  auto vault = secrets(planted);
  ASSERT_FALSE(vault);
  EXPECT_EQ(vault.error(), "create state dir " + planted.string() + ": owned by another user (uid 65534)");
}

// The key file must be the user's own 0600 file: one that others can read or write, or
// that belongs to someone else, does not unlock the vault.
TEST_F(PrivateFiles, AKeyFileOthersCouldReadOrWriteIsRefused) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> spoil;
  };
  const std::vector<Case> cases = {
      {"readable by others", [](const fs::path& k) { return ::chmod(k.c_str(), 0644) == 0; }},
      {"writable by the group", [](const fs::path& k) { return ::chmod(k.c_str(), 0620) == 0; }},
      {"another user's", [](const fs::path& k) { return ::chown(k.c_str(), kOtherUid, kOtherUid) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path core = root / c.name;
    ASSERT_TRUE(secrets(core));
    const fs::path key = core / "keyslots.key";
    if (!c.spoil(key)) continue;  // only root hands a file to another user
    auto vault = secrets(core);
    ASSERT_FALSE(vault);
    EXPECT_EQ(vault.error(), "services: app secrets for Vesk: key-slot file is not valid: " + key.string() +
                                 ": key file must be this user's own file with mode 0600");
  }
}

}  // namespace private_files_test
}  // namespace
}  // namespace vesk::app_base
