// The content type of a served asset: from the content's signature where it has a
// binary one, else from the path's extension.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vesk::assets {

// The type that the content's leading bytes identify, or nothing for content that has
// no known binary signature (text among it).
std::optional<std::string_view> type_from_signature(std::span<const uint8_t> content);

// The type of the last "."-separated part of path; "text/html" for any other.
std::string_view type_from_extension(std::string_view path);

// By signature unless the path ends in ".svg" (an SVG is text and typed by its
// name); by extension when the signature says nothing.
std::string_view content_type(std::string_view path, std::span<const uint8_t> content);

}  // namespace vesk::assets
