// The directory of published identities: the relay link (one web socket to the
// directory relay, carrying the requests of a second RpcClient as binary messages and
// its replies back) and the seven "directory.*" methods the front end calls around it.
// The relay's own operations are the relay's; the core's signing and contact requests
// are the core's, reached through the services' app link.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "document-store/cbor/cbor.h"
#include "sdk/rpc_client.h"
#include "sdk/rpc_server.h"
#include "sdk/sync/sync.h"

namespace vesk::app_base {
struct Services;
}

namespace vesk::dashboard {

// ---------------------------------------------------------------------------
// The relay link.

// The built-in relay address: a documentation address that reaches no one; a
// deployment names its own through DIRECTORY.
inline constexpr const char* kDefaultDirectoryUrl = "ws://192.0.2.20:8080/";
// DIRECTORY when it is set and valid UTF-8, even when empty; otherwise the default.
std::string directory_url();

inline constexpr std::chrono::milliseconds kDirectoryReconnectPause{2000};

enum class DirectoryLogLevel { Info, Warning };

struct DirectoryLinkOptions {
  std::string url;
  // The pause between a failed or lost connection and the next attempt.
  std::chrono::milliseconds reconnect_pause = kDirectoryReconnectPause;
  // Given the pause the link takes, how long it really waits: the pause itself unless a
  // test records it and waits less.
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> pause_hook;
  // One attempt (name, connection and upgrade) gives up after this long.
  std::chrono::milliseconds attempt_limit{10000};
  // Requests waiting for the relay while the link is down or busy; a write beyond
  // this is refused at once.
  std::size_t queue_limit = 256;
  // A message from the relay larger than this ends the connection.
  std::size_t message_limit = 4 * 1024 * 1024;
  // Where the link's records go; none: standard error when VESK_DIRECTORY_LOG is set,
  // else nowhere.
  std::function<void(DirectoryLogLevel, const std::string&)> log;
};

struct DirectoryLink;

// What the directory methods share: the relay client, the link's connected flag and
// the services' app link for their core requests.
struct DirectoryHandle {
  std::shared_ptr<sdk::RpcClient> client;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<sync::SharedApp> kernel;
  std::shared_ptr<DirectoryLink> link;
  // The genesis of a local identity (the bytes whose SHA-256 is its uid), which a
  // published entry carries so that a finder can tie the uid to its key; none when it
  // is not known here.
  std::function<std::optional<Bytes>(const Bytes& uid)> genesis;
};

// Starts the link task on the application's runtime and returns at once. The task
// connects, and after every failure or loss pauses and connects again, for ever.
std::shared_ptr<DirectoryHandle> start_directory_client(std::shared_ptr<sync::SharedApp> kernel,
                                                        DirectoryLinkOptions options);
// The same with directory_url() and the default settings.
std::shared_ptr<DirectoryHandle> start_directory_client(std::shared_ptr<sync::SharedApp> kernel);

// Ends the link task: its connection closes, and from then on every write fails with
// "disconnected from vesk-core". The application never stops it; tests do.
void stop_directory_client(DirectoryHandle& handle);

// The ids of the requests waiting in the link's queue, oldest first.
std::vector<uint64_t> directory_queued_ids(const DirectoryHandle& handle);

// ---------------------------------------------------------------------------
// Signed entries.

// {"data": signed, "uid", "signerId", "sign"} from an "identity.sign" reply; failures
// "sign: missing uid", "sign: missing signerId", "sign: missing sign".
std::expected<CborValue, std::string> parse_sign_reply(const Bytes& signed_bytes, const CborValue& reply);

// Checks a signed entry as a directory entry carries it under "cert": "data" holds an
// identity document whose "uid" is the entry's, one of whose "signers" has the
// entry's "signerId" (the SHA-256 of its "pubkey"), and "sign" is that signer's
// Ed25519 signature of SHA-256(data). Anybody can make such an entry for any uid with
// a key of their own. Failures name what is wrong ("entry: ...").
std::expected<void, std::string> check_entry_signature(const CborValue& cert);
// The same, and the entry speaks for its uid: the document carries under "genesis" the
// genesis of the identity (bytes whose SHA-256 is the uid, an identity document whose
// first signer's id is the SHA-256 of its key), and that first signer signed the entry.
std::expected<void, std::string> verify_signed_entry(const CborValue& cert);

// ---------------------------------------------------------------------------
// The methods.

// Registers "directory.status", "directory.time", "directory.find",
// "directory.publish", "directory.unpublish", "directory.remove" and
// "directory.friendRequest" on server, each holding handle. Each entry "directory.find"
// answers (a map with a "cert") gains "verified": whether verify_signed_entry holds for
// it; "directory.friendRequest" sends to an entry that is not verified only when its
// third argument is {"unverified": true}, the user's say.
void register_directory_methods(sdk::RpcServer& server, std::shared_ptr<DirectoryHandle> handle);

// The service setup's entry, called only when the services hold a core link: starts the
// link to directory_url() over a share of that link and registers the seven methods.
void register_directory_methods(sdk::RpcServer& server, std::shared_ptr<app_base::Services> services);

}  // namespace vesk::dashboard
