// Core operations called with typed arguments and results: "peer.send" (a payload to a
// service of a remote peer) and "identity.list" (the core's identities as
// IdentityRecord values). Both are one-shot requests on the connected App's client.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "document-store/cbor/cbor.h"
#include "sdk/peer.h"
#include "sdk/rpc_client.h"
#include "sdk/sdk_error.h"

namespace vesk::sdk {

struct App;

// The code with which the core says its buffer towards a peer is full.
inline constexpr int64_t kRpcOutBufferFull = 507;

struct IdentityHost {
  Bytes host_id;
  std::optional<std::string> name;
  std::optional<std::string> role;
  std::vector<std::string> transports;
  int64_t last_seen = 0;
  bool is_public = false;  // the core writes "public" only for public hosts
  bool operator==(const IdentityHost&) const = default;
};

struct IdentitySigner {
  Bytes signer_id;
  std::optional<std::string> name;
  std::optional<std::string> fingerprint;
  bool operator==(const IdentitySigner&) const = default;
};

struct IdentityRecord {
  Bytes uid;
  std::optional<std::string> name;
  bool privkey = false;
  std::vector<IdentityHost> hosts;
  std::vector<IdentitySigner> signers;
  bool join_mode = false;
  std::optional<std::string> join_code;
  std::optional<uint64_t> join_expires;
  bool operator==(const IdentityRecord&) const = default;
};

enum class PeerSendOutcome : uint8_t { Sent, Blocked };

// Decodes the data of an "identity.list" reply; the first faulty record fails it all.
std::expected<std::vector<IdentityRecord>, SdkError> decode_identity_list(const CborValue& data);

// Over any RPC client (the App's, or a test's).
std::expected<PeerSendOutcome, SdkError> peer_send(RpcClient& client, const Peer& peer, std::span<const uint8_t> payload);
std::expected<std::vector<IdentityRecord>, SdkError> query_identities(RpcClient& client);

std::expected<PeerSendOutcome, SdkError> peer_send(App& app, const Peer& peer, std::span<const uint8_t> payload);
std::expected<std::vector<IdentityRecord>, SdkError> query_identities(App& app);

}  // namespace vesk::sdk
