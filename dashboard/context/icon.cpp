// Decoding an icon image with gdk-pixbuf. A PNG carries its transparency in its alpha
// channel; one without an alpha channel has a colour bitmap whose alpha is all 0 and an
// empty mask, which the mask rule turns into an opaque icon.
#include "dashboard/context/icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace vesk::context {
namespace {

struct Unref {
  void operator()(void* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, Unref>;

// A PNG ends with its IEND chunk. The decoder forgives a file cut after the image
// data; a cut icon is a short read all the same.
bool ends_whole(std::span<const uint8_t> png) {
  static const uint8_t kEnd[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  return png.size() >= sizeof kEnd && std::equal(std::begin(kEnd), std::end(kEnd), png.end() - sizeof kEnd);
}

std::expected<Pixbuf, std::string> decode_png(std::span<const uint8_t> png) {
  if (!ends_whole(png)) return std::unexpected("the image is cut short");
  GError* error = nullptr;
  std::unique_ptr<GdkPixbufLoader, Unref> loader(gdk_pixbuf_loader_new_with_type("png", &error));
  if (!loader) {
    std::string why = error ? error->message : "no PNG decoder";
    g_clear_error(&error);
    return std::unexpected(why);
  }
  const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &error);
  // close even after a failed write, so the loader does not complain when it goes
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr);
  if (!written || !closed) {
    std::string why = error ? error->message : "the image does not decode";
    g_clear_error(&error);
    return std::unexpected(why);
  }
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pb) return std::unexpected("the image does not decode");
  return Pixbuf(GDK_PIXBUF(g_object_ref(pb)));
}

}  // namespace

uint32_t system_icon_size() { return 32; }

void apply_icon_mask(std::vector<uint8_t>& rgba, std::span<const uint8_t> mask) {
  for (size_t i = 3; i < rgba.size(); i += 4)
    if (rgba[i] != 0) return;
  for (size_t px = 0; px < rgba.size() / 4 && px < mask.size(); px++) rgba[4 * px + 3] = mask[px] == 0 ? 255 : 0;
}

std::expected<RgbaImage, std::string> icon_from_group(std::span<const IconImage> group, uint32_t width,
                                                      uint32_t height) {
  if (group.empty()) return std::unexpected("the icon group holds no image");
  if (width == 0 || height == 0 || width > 1024 || height > 1024) return std::unexpected("invalid icon size");
  const uint32_t want = std::max(width, height);
  const IconImage* best = nullptr;  // the smallest at least as large as wanted
  const IconImage* largest = nullptr;
  for (const IconImage& im : group) {
    if (im.size >= want && (!best || im.size < best->size)) best = &im;
    if (!largest || im.size > largest->size) largest = &im;
  }
  if (!best) best = largest;
  auto decoded = decode_png(best->png);
  if (!decoded) return std::unexpected(decoded.error());
  Pixbuf pb = std::move(*decoded);
  if (gdk_pixbuf_get_colorspace(pb.get()) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pb.get()) != 8)
    return std::unexpected("the image is not 8-bit RGB");
  if (uint32_t(gdk_pixbuf_get_width(pb.get())) != width || uint32_t(gdk_pixbuf_get_height(pb.get())) != height) {
    Pixbuf scaled(gdk_pixbuf_scale_simple(pb.get(), int(width), int(height), GDK_INTERP_BILINEAR));
    if (!scaled) return std::unexpected("the image cannot be scaled");
    pb = std::move(scaled);
  }

  const int channels = gdk_pixbuf_get_n_channels(pb.get());
  const bool has_alpha = gdk_pixbuf_get_has_alpha(pb.get());
  const int stride = gdk_pixbuf_get_rowstride(pb.get());
  const uint8_t* pixels = gdk_pixbuf_read_pixels(pb.get());
  RgbaImage out{std::vector<uint8_t>(size_t(width) * height * 4), width, height};
  std::vector<uint8_t> mask(size_t(width) * height, 0);
  for (uint32_t y = 0; y < height; y++) {
    const uint8_t* row = pixels + size_t(y) * stride;
    for (uint32_t x = 0; x < width; x++) {
      const uint8_t* p = row + size_t(x) * channels;
      uint8_t* q = &out.rgba[(size_t(y) * width + x) * 4];
      q[0] = p[0];
      q[1] = p[1];
      q[2] = p[2];
      q[3] = has_alpha ? p[3] : 0;
      mask[size_t(y) * width + x] = has_alpha && p[3] == 0;
    }
  }
  apply_icon_mask(out.rgba, mask);
  return out;
}

std::optional<RgbaImage> load_default_window_icon(std::span<const IconImage> group,
                                                  const std::function<void(const std::string&)>& warn) {
  const uint32_t size = system_icon_size();
  auto icon = icon_from_group(group, size, size);
  if (!icon) {
    if (warn) warn(std::string(kIconWarning) + icon.error());
    return std::nullopt;
  }
  return std::move(*icon);
}

std::optional<RgbaImage> load_default_window_icon() {
  return load_default_window_icon(program_icon_group(), [](const std::string& line) {
    std::fprintf(stderr, "[shell] %s\n", line.c_str());
  });
}

}  // namespace vesk::context
