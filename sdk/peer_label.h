// Short, readable forms of ids and peer keys for log lines: ids cut to 8 hex digits
// with the display name a resolver knows, service ids that hold a padded name shown as
// that name, and a peer key labelled piece by piece.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesk::sdk {

// From id bytes to a display name, when one is known.
using NameResolver = std::shared_ptr<const std::function<std::optional<std::string>(std::span<const uint8_t>)>>;

// A hex text longer than 8 digits becomes its first 8, followed by "(name)" when the
// resolver names the decoded bytes; any other text stays as it is.
std::string peer_label(std::string_view text, const NameResolver& names = {});
// peer_label of the text without a trailing ">" or "@", followed by that character.
std::string peer_label_with_suffix(std::string_view text, const NameResolver& names = {});
// Hex whose bytes, less trailing NULs, are printable ASCII shows as that text;
// otherwise peer_label.
std::string peer_label_from_hex(std::string_view text, const NameResolver& names = {});
// A peer key ("luid>ruid@rhid/rsid/protocol") with each id labelled; the protocol
// stays as it is.
std::string peer_key_label(std::string_view key, const NameResolver& names = {});

}  // namespace vesk::sdk
