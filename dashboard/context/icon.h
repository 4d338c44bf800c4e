// The default window icon: the program's own icon group (PNG images of several sizes,
// compiled into the program), decoded at run time into RGBA pixels of the system's icon
// size. A failure leaves the window without an icon and says why in a warning.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::context {

struct RgbaImage {
  std::vector<uint8_t> rgba;  // 4 bytes per pixel: red, green, blue, alpha; rows top to bottom
  uint32_t width = 0;
  uint32_t height = 0;
};

// One image of an icon group: a square PNG of `size` pixels.
struct IconImage {
  uint32_t size = 0;
  std::span<const uint8_t> png;
};

// The program's icon group: 32, 16, 24, 48, 64 and 256 pixels, in that order.
std::span<const IconImage> program_icon_group();

// The system's icon size: 32. GTK has no system-wide icon metric (it scales window
// icons itself), so this is the size of a window icon in the window list.
uint32_t system_icon_size();

// A colour bitmap and its mask (one byte per pixel, non-zero where transparent): when
// every alpha byte of rgba is 0, alpha is taken from the mask instead (255 where the
// mask is 0, else 0); otherwise rgba keeps its own alpha.
void apply_icon_mask(std::vector<uint8_t>& rgba, std::span<const uint8_t> mask);

// The image of the group nearest to width x height (the smallest at least that large,
// else the largest), decoded and scaled to that size.
std::expected<RgbaImage, std::string> icon_from_group(std::span<const IconImage> group, uint32_t width,
                                                      uint32_t height);

inline constexpr std::string_view kIconWarning =
    "failed to load the default window icon from the application icon resource: ";

// The program's icon at the system's size; on failure `warn` gets kIconWarning and the
// error, and there is no icon.
std::optional<RgbaImage> load_default_window_icon(std::span<const IconImage> group,
                                                  const std::function<void(const std::string&)>& warn);
std::optional<RgbaImage> load_default_window_icon();

}  // namespace vesk::context
