// The default window icon: choosing the group's image, decoding and scaling it, the
// mask rule for a colour bitmap without alpha, and failures.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "dashboard/context/icon.h"

namespace vesk::context {
namespace {
namespace icon_test {

// A solid square PNG, with or without an alpha channel.
std::vector<uint8_t> solid_png(int size, uint8_t r, uint8_t g, uint8_t b, std::optional<uint8_t> alpha) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha.has_value(), 8, size, size);
  // The fill colour is packed as red, green, blue, alpha from the top byte down. Each channel is
  // widened before its shift, since a uint8_t would become a signed int and 255 shifted by 24 does
  // not fit there. Without an alpha channel the last byte is ignored.
  gdk_pixbuf_fill(pb, (guint32(r) << 24) | (guint32(g) << 16) | (guint32(b) << 8) | alpha.value_or(255));
  gchar* buf = nullptr;
  gsize len = 0;
  // The first null takes no error details; the second ends the variable list of save options,
  // which is empty here.
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr));
  // The bytes are copied because the buffer belongs to the caller and is freed on the next line.
  std::vector<uint8_t> out(buf, buf + len);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

TEST(Icon, ProgramIcon) {
  std::vector<std::string> warnings;
  auto icon = load_default_window_icon(program_icon_group(), [&](const std::string& w) { warnings.push_back(w); });
  ASSERT_TRUE(icon.has_value());
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  EXPECT_EQ(icon->rgba.size(), 4096u);
  // Transparent corners, an opaque middle.
  EXPECT_EQ(icon->rgba[3], 0);
  // Row 16, column 16 of a 32-pixel-wide image is pixel 528; its alpha is byte 528 * 4 + 3 = 2115.
  EXPECT_EQ(icon->rgba[(16 * 32 + 16) * 4 + 3], 255);

  // The order matters: each entry is compared with the group's image at the same position.
  const uint32_t sizes[] = {32, 16, 24, 48, 64, 256};
  ASSERT_EQ(program_icon_group().size(), std::size(sizes));
  for (size_t i = 0; i < std::size(sizes); i++) {
    EXPECT_EQ(program_icon_group()[i].size, sizes[i]);
    // A group of one image asked for at its own size makes sure that this very image decodes and
    // that no neighbour stands in for it.
    auto im = icon_from_group(program_icon_group().subspan(i, 1), sizes[i], sizes[i]);
    EXPECT_TRUE(im.has_value()) << sizes[i];
  }
}

TEST(Icon, NearestImage) {
  const auto red = solid_png(16, 255, 0, 0, 255), green = solid_png(24, 0, 255, 0, 255),
             blue = solid_png(48, 0, 0, 255, 255);
  // Each image has its own colour, so the colour of the result tells which one was chosen. The
  // group is left unsorted, so the choice cannot lean on its order.
  const IconImage group[] = {{16, red}, {48, blue}, {24, green}};
  const struct {
    uint32_t size;
    uint8_t r, g, b;
  } cases[] = {
      {16, 255, 0, 0}, {20, 0, 255, 0}, {24, 0, 255, 0}, {32, 0, 0, 255}, {48, 0, 0, 255}, {100, 0, 0, 255},
  };
  for (const auto& c : cases) {
    auto im = icon_from_group(group, c.size, c.size);
    ASSERT_TRUE(im.has_value()) << c.size << ": " << im.error();
    ASSERT_EQ(im->rgba.size(), size_t(c.size) * c.size * 4);
    EXPECT_EQ((std::vector<uint8_t>{im->rgba[0], im->rgba[1], im->rgba[2], im->rgba[3]}),
              (std::vector<uint8_t>{c.r, c.g, c.b, 255}))
        << c.size;
  }
}

// A PNG without an alpha channel is opaque; one with alpha keeps it, zero or not.
TEST(Icon, Transparency) {
  const struct {
    const char* name;
    std::optional<uint8_t> alpha;
    uint8_t expected;
  } cases[] = {
      {"no alpha channel", std::nullopt, 255},
      {"half transparent", 128, 128},
      {"fully transparent", 0, 0},
  };
  for (const auto& c : cases) {
    const auto png = solid_png(32, 10, 20, 30, c.alpha);
    const IconImage group[] = {{32, png}};
    auto im = icon_from_group(group, 32, 32);
    ASSERT_TRUE(im.has_value()) << c.name;
    // Alpha is the fourth byte of each pixel, hence the start at 3 and the step of 4.
    for (size_t i = 3; i < im->rgba.size(); i += 4) ASSERT_EQ(im->rgba[i], c.expected) << c.name;
  }
}

// A set mask entry means a transparent pixel, so the mask 0, 1, 0, 1 gives the alphas 255, 0, 255,
// 0. The mask counts only when every alpha is zero. In the last case the single 7 switches it off,
// and the other pixels stay at 0 although their mask entries would make them opaque.
TEST(Icon, MaskRule) {
  const struct {
    const char* name;
    std::vector<uint8_t> alpha;
    std::vector<uint8_t> mask;
    std::vector<uint8_t> expected;
  } cases[] = {
      {"all zero: from the mask", {0, 0, 0, 0}, {0, 1, 0, 1}, {255, 0, 255, 0}},
      {"all zero, empty mask: opaque", {0, 0, 0, 0}, {0, 0, 0, 0}, {255, 255, 255, 255}},
      {"one non-zero: kept", {0, 7, 0, 0}, {0, 0, 0, 0}, {0, 7, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> rgba;
    for (uint8_t a : c.alpha) rgba.insert(rgba.end(), {9, 8, 7, a});
    apply_icon_mask(rgba, c.mask);
    for (size_t i = 0; i < c.expected.size(); i++) {
      EXPECT_EQ(rgba[4 * i + 3], c.expected[i]) << c.name << " pixel " << i;
      // The colour bytes must stay untouched, even in pixels that become transparent.
      EXPECT_EQ(rgba[4 * i], 9) << c.name;
    }
  }
}

TEST(Icon, FailuresWarn) {
  const std::vector<uint8_t> not_png = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
  auto png = solid_png(32, 1, 2, 3, 255);
  // The signature and the header chunk of a PNG take 8 + 25 = 33 bytes, so 40 bytes end just
  // inside the chunk after them. The closing chunk is 12 bytes long, so the second cut keeps all
  // the pixels and loses only the end marker, which must still count as a failure.
  const std::vector<uint8_t> cut_data(png.begin(), png.begin() + 40), cut_end(png.begin(), png.end() - 12);
  const IconImage garbage[] = {{32, not_png}};
  const IconImage in_data[] = {{32, cut_data}};
  const IconImage before_end[] = {{32, cut_end}};
  const struct {
    const char* name;
    std::span<const IconImage> group;
  } cases[] = {{"no images", {}},
               {"not a PNG", garbage},
               {"cut in the image data", in_data},
               {"cut before its end", before_end}};
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    auto icon = load_default_window_icon(c.group, [&](const std::string& w) { warnings.push_back(w); });
    EXPECT_FALSE(icon.has_value()) << c.name;
    // Each failure gives exactly one warning, and its text must start with the fixed sentence that
    // precedes the cause.
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_TRUE(warnings[0].starts_with(
        "failed to load the default window icon from the application icon resource: "))
        << warnings[0];
  }
}

}  // namespace icon_test
}  // namespace
}  // namespace vesk::context
