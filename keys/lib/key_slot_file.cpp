// keyslots.cbor: its exact bytes as written, the reader with its messages, the additional
// data of a slot, and the replace-by-rename write. The file is plain CBOR in a fixed key
// order (slot maps of indefinite length), not the document model's canonical form, so the
// grammar and its messages are read here, head by head, on the codec's byte-level layer.
#include "document-store/cbor/cbor_stream.h"
#include "keys/keys.h"
#include "keys/lib/utf8.h"
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::keys {

// ---- writing ------------------------------------------------------------------------------

namespace {

struct Writer {
  std::vector<uint8_t>& out;

  void head(uint8_t major, uint64_t v) {
    uint8_t buf[9];
    std::size_t n = cbor_stream::put_head(buf, major, v);
    out.insert(out.end(), buf, buf + n);
  }
  void uint(uint64_t v) { head(0, v); }
  void bytes(std::span<const uint8_t> b) {
    head(2, b.size());
    out.insert(out.end(), b.begin(), b.end());
  }
  void text(std::string_view s) {
    head(3, s.size());
    out.insert(out.end(), s.begin(), s.end());
  }
  void begin_indefinite_map() { out.push_back(0xbf); }
  void end_indefinite() { out.push_back(0xff); }

  // "kind", its name, then the kind's fields, as they stand in a slot and in its AAD.
  void kind(const SlotKind& k) {
    text("kind");
    text(slot_kind_name(k));
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, KeystoreKind>) {
            text("service");
            text(v.service);
            text("account");
            text(v.account);
          } else if constexpr (std::is_same_v<T, PassphraseKind>) {
            text("params");
            head(5, 3);
            text("m_cost");
            uint(v.params.m_cost);
            text("t_cost");
            uint(v.params.t_cost);
            text("p_cost");
            uint(v.params.p_cost);
            text("salt");
            bytes(v.salt);
          } else if constexpr (std::is_same_v<T, FileKind>) {
            text("path");
            text(v.path);
          } else {
            text("salt");
            bytes(v.salt);
          }
        },
        k);
  }
};

constexpr const char* kKindNames[] = {"keystore", "passphrase", "recovery", "file", "external"};

}  // namespace

const char* slot_kind_name(const SlotKind& kind) { return kKindNames[kind.index()]; }

std::expected<uint32_t, std::string> slot_kind_from_name(std::string_view name) {
  for (uint32_t i = 0; i < 5; ++i)
    if (name == kKindNames[i]) return i;
  return std::unexpected("unknown variant `" + std::string(name) +
                         "`, expected one of `keystore`, `passphrase`, `recovery`, `file`, `external`");
}

std::vector<uint8_t> encode_key_slot_file(const KeySlotFile& file) {
  std::vector<uint8_t> out;
  out.reserve(256);
  Writer w{out};
  w.head(5, 3);
  w.text("version");
  w.uint(file.version);
  w.text("master_id");
  w.bytes(file.master_id);
  w.text("slots");
  w.head(4, file.slots.size());
  for (const Slot& s : file.slots) {
    w.begin_indefinite_map();
    w.text("id");
    w.uint(s.id);
    w.kind(s.kind);
    w.text("nonce");
    w.bytes(s.nonce);
    w.text("wrapped");
    w.bytes(s.wrapped);
    w.end_indefinite();
  }
  return out;
}

KeyResult<std::vector<uint8_t>> slot_aad(const KeySlotFile& file, uint32_t slot_id,
                                         const SlotKind& kind) {
  std::vector<uint8_t> out;
  out.reserve(96);
  Writer w{out};
  w.begin_indefinite_map();
  w.text("version");
  w.uint(file.version);
  w.text("master_id");
  w.bytes(file.master_id);
  w.text("slot_id");
  w.uint(slot_id);
  w.kind(kind);
  w.end_indefinite();
  return out;
}

// ---- the replace-by-rename write ---------------------------------------------------------

static std::string errno_text() { return platform::error_text(errno); }

static bool write_all(int fd, std::span<const uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

static void sync_parent_dir(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// The file only counts as written once its bytes are on disk: the temporary file is
// flushed before the rename and the directory after it, so a crash leaves either the
// old file or the new one, never an empty one.
KeyResult<void> replace_key_slot_file(const std::string& path, std::span<const uint8_t> bytes) {
  const std::string tmp = std::filesystem::path(path).replace_extension("cbor.tmp").string();
  // The file names the vault's key sources: the user's alone, also where an older
  // temporary file with wider bits is reused.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // A link left where the temporary file goes is never written through: it goes.
  if (fd < 0 && errno == ELOOP && ::unlink(tmp.c_str()) == 0)
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(KeySlotError::io(tmp, errno_text()));
  if (::fchmod(fd, 0600) != 0 || !write_all(fd, bytes) || ::fsync(fd) != 0) {
    auto err = KeySlotError::io(tmp, errno_text());
    ::close(fd);
    return std::unexpected(err);
  }
  if (::close(fd) != 0) return std::unexpected(KeySlotError::io(tmp, errno_text()));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return std::unexpected(KeySlotError::io(path, errno_text()));
  sync_parent_dir(path);
  return {};
}

// ---- reading ------------------------------------------------------------------------------

bool valid_utf8(std::span<const uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    uint8_t c = s[i];
    std::size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

std::string lossy_utf8(std::span<const uint8_t> s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = 1;
    uint8_t c = s[i];
    if (c >= 0xc0 && c < 0xe0) n = 2;
    else if (c >= 0xe0 && c < 0xf0) n = 3;
    else if (c >= 0xf0 && c < 0xf8) n = 4;
    if (i + n <= s.size() && valid_utf8(s.subspan(i, n))) {
      out.append(reinterpret_cast<const char*>(s.data() + i), n);
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

namespace {

// The four forms of a decoding failure; rendered after "key-slot file is not valid: ".
struct Diag {
  enum class Kind { Semantic, Syntax, Eof, Recursion } kind;
  std::string message;
  std::size_t offset = 0;
};

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string render(const Diag& d) {
  switch (d.kind) {
    case Diag::Kind::Semantic: return "semantic error: " + quote(d.message);
    case Diag::Kind::Syntax: return "syntax error at offset " + std::to_string(d.offset);
    case Diag::Kind::Eof: return "end of data: failed to fill whole buffer";
    case Diag::Kind::Recursion: return "recursion limit exceeded";
  }
  return d.message;
}

template <class T>
using R = std::expected<T, Diag>;

std::unexpected<Diag> semantic(std::string msg) {
  return std::unexpected(Diag{Diag::Kind::Semantic, std::move(msg), 0});
}
std::unexpected<Diag> syntax(std::size_t offset) {
  return std::unexpected(Diag{Diag::Kind::Syntax, {}, offset});
}
std::unexpected<Diag> eof() { return std::unexpected(Diag{Diag::Kind::Eof, {}, 0}); }
std::unexpected<Diag> too_deep() { return std::unexpected(Diag{Diag::Kind::Recursion, {}, 0}); }

std::string invalid_type(const std::string& found, const std::string& expected) {
  return "invalid type: " + found + ", expected " + expected;
}
std::string invalid_value(const std::string& found, const std::string& expected) {
  return "invalid value: " + found + ", expected " + expected;
}
std::string invalid_length(std::size_t n, const std::string& expected) {
  return "invalid length " + std::to_string(n) + ", expected " + expected;
}
std::string missing(const char* field) { return std::string("missing field `") + field + "`"; }
std::string duplicate(const std::string& field) { return "duplicate field `" + field + "`"; }
std::string byte_array_of(std::size_t n) { return "a byte array of length " + std::to_string(n); }

std::string show_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
std::string show_integer(const std::string& decimal) { return "integer `" + decimal + "`"; }

// A generic item, for the entries of a slot other than "id", "nonce" and "wrapped".
struct Value {
  enum class T { UInt, NInt, Float, Bool, Null, Undefined, Simple, Bytes, Text, Array, Map } t;
  uint64_t u = 0;  // UInt: value; NInt: the n of -1-n; Bool: 0/1
  double f = 0;
  std::vector<uint8_t> bytes;  // Bytes and Text
  std::vector<Value> items;    // Array; Map as key, value, key, value, ...

  std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

std::string show_nint(uint64_t n) {
  // -1 - n, shown in decimal even beyond the signed 64-bit range
  if (n < static_cast<uint64_t>(INT64_MAX)) return std::to_string(-1 - static_cast<int64_t>(n));
  unsigned __int128 v = static_cast<unsigned __int128>(n) + 1;
  std::string d;
  while (v) {
    d.insert(d.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return "-" + d;
}

// How a generic value is shown in a message (kind names and kind fields).
std::string show_value(const Value& v) {
  switch (v.t) {
    case Value::T::UInt: return show_integer(std::to_string(v.u));
    case Value::T::NInt: return show_integer(show_nint(v.u));
    case Value::T::Float: return "floating point `" + show_float(v.f) + "`";
    case Value::T::Bool: return v.u ? "boolean `true`" : "boolean `false`";
    case Value::T::Null: return "null";
    case Value::T::Undefined: return "undefined";
    case Value::T::Simple: return "simple";
    case Value::T::Bytes: return "byte array";
    case Value::T::Text: return "string " + quote(std::string(v.text()));
    case Value::T::Array: return "sequence";
    case Value::T::Map: return "map";
  }
  return "value";
}

struct Head {
  uint8_t major = 0;
  uint8_t info = 0;
  uint64_t arg = 0;
  bool indefinite = false;
  std::size_t offset = 0;
  bool is_break() const { return major == 7 && info == 31; }
};

constexpr int kMaxDepth = 256;
constexpr std::size_t kScratch = 4096;

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  R<Head> head() {
    Head h;
    h.offset = pos_;
    if (pos_ >= in_.size()) return eof();
    cbor_stream::Head raw;
    switch (cbor_stream::read_head(in_.data() + pos_, in_.size() - pos_, raw)) {
      case cbor_stream::HeadStatus::Truncated: return eof();
      case cbor_stream::HeadStatus::Invalid: return syntax(h.offset);
      case cbor_stream::HeadStatus::Ok: break;
    }
    pos_ += raw.size;
    h.major = raw.major;
    h.info = raw.info;
    h.arg = raw.arg;
    h.indefinite = raw.indefinite;
    return h;
  }

  // Tags in front of an item are each one level of nesting, as a container is, so a
  // chain of them counts toward the same limit; the guard gives the levels back once the
  // item is read.
  struct TagLevels {
    explicit TagLevels(Reader& r) : reader(r) {}
    TagLevels(const TagLevels&) = delete;
    TagLevels& operator=(const TagLevels&) = delete;
    ~TagLevels() { reader.depth_ -= count; }
    Reader& reader;
    int count = 0;
  };

  // The item's own head: h, or the first head after the tags that h starts.
  R<Head> past_tags(Head h, TagLevels& levels) {
    while (h.major == 6) {
      if (auto e = enter(); !e) return std::unexpected(e.error());
      ++levels.count;
      auto n = head();
      if (!n) return std::unexpected(n.error());
      h = *n;
    }
    return h;
  }

  R<std::span<const uint8_t>> take(uint64_t n) {
    if (in_.size() - pos_ < n) return eof();
    auto s = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }

  // The whole content of a byte or text string whose head was read (chunks joined).
  R<std::vector<uint8_t>> string_body(const Head& h) {
    std::vector<uint8_t> out;
    if (!h.indefinite) {
      auto s = take(h.arg);
      if (!s) return std::unexpected(s.error());
      out.assign(s->begin(), s->end());
      if (h.major == 3 && !valid_utf8(out)) return syntax(h.offset);
      return out;
    }
    for (;;) {
      auto c = head();
      if (!c) return std::unexpected(c.error());
      if (c->is_break()) break;
      if (c->major != h.major || c->indefinite) return syntax(c->offset);
      auto s = take(c->arg);
      if (!s) return std::unexpected(s.error());
      if (h.major == 3 && !valid_utf8(*s)) return syntax(c->offset);
      out.insert(out.end(), s->begin(), s->end());
    }
    return out;
  }

  static double float_of(const Head& h) {
    if (h.info == 25) return cbor_stream::half_to_double(static_cast<uint16_t>(h.arg));
    if (h.info == 26) return cbor_stream::single_to_double(static_cast<uint32_t>(h.arg));
    double d;
    std::memcpy(&d, &h.arg, 8);
    return d;
  }

  // How an item met where something else was expected is shown; consumes nothing
  // beyond the head except a float's argument (already read).
  static std::string show_head(const Head& h) {
    switch (h.major) {
      case 0: return show_integer(std::to_string(h.arg));
      case 1: return show_integer(show_nint(h.arg));
      case 2: return std::string("bytes");
      case 3: return std::string("string");
      case 4: return std::string("sequence");
      case 5: return std::string("map");
      case 7:
        if (h.info == 20) return std::string("boolean `false`");
        if (h.info == 21) return std::string("boolean `true`");
        if (h.info == 22) return std::string("null");
        if (h.info == 23) return std::string("undefined");
        if (h.info >= 25 && h.info <= 27) {
          return "floating point `" + show_float(float_of(h)) + "`";
        }
        if (h.info == 31) return std::string("break");
        return std::string("simple");
    }
    return std::string("tag");
  }

  std::unexpected<Diag> wrong_type(const Head& h, const std::string& expected) {
    return semantic(invalid_type(show_head(h), expected));
  }

  R<void> enter() {
    if (++depth_ > kMaxDepth) return too_deep();
    return {};
  }
  void leave() { --depth_; }

  // Skips one whole item, tags and nesting included.
  R<void> skip() {
    auto h = head();
    if (!h) return std::unexpected(h.error());
    return skip_after(*h);
  }

  R<void> skip_after(const Head& h) {
    switch (h.major) {
      case 0:
      case 1:
        return {};
      case 2:
      case 3: {
        auto b = string_body(h);
        if (!b) return std::unexpected(b.error());
        return {};
      }
      case 4:
      case 5: {
        if (auto e = enter(); !e) return e;
        const uint64_t per = h.major == 5 ? 2 : 1;
        if (h.indefinite) {
          for (;;) {
            auto n = head();
            if (!n) return std::unexpected(n.error());
            if (n->is_break()) break;
            if (auto e = skip_after(*n); !e) return e;
            if (per == 2)
              if (auto e = skip(); !e) return e;
          }
        } else {
          for (uint64_t i = 0; i < h.arg * per; ++i)
            if (auto e = skip(); !e) return e;
        }
        leave();
        return {};
      }
      case 6: {
        if (auto e = enter(); !e) return e;
        auto inner = skip();
        leave();
        return inner;
      }
      default:
        if (h.is_break()) return syntax(h.offset);
        return {};
    }
  }

  // Iterates the entries of a map (or elements of an array) whose head was read.
  // fn(first head of the entry) reads the entry. Checks nesting.
  template <class F>
  R<void> each(const Head& h, F&& fn) {
    if (auto e = enter(); !e) return e;
    if (h.indefinite) {
      for (;;) {
        auto n = head();
        if (!n) return std::unexpected(n.error());
        if (n->is_break()) break;
        if (auto e = fn(*n); !e) return e;
      }
    } else {
      for (uint64_t i = 0; i < h.arg; ++i) {
        auto n = head();
        if (!n) return std::unexpected(n.error());
        if (auto e = fn(*n); !e) return e;
      }
    }
    leave();
    return {};
  }

  // A map key: a text or byte string of definite length read whole into the scratch area.
  R<std::string> key(Head tagged) {
    TagLevels levels(*this);
    auto untagged = past_tags(tagged, levels);
    if (!untagged) return std::unexpected(untagged.error());
    const Head h = *untagged;
    if (h.major != 2 && h.major != 3) return wrong_type(h, "str or bytes");
    if (h.indefinite || h.arg > kScratch) return wrong_type(h, "str or bytes");
    auto s = take(h.arg);
    if (!s) return std::unexpected(s.error());
    if (h.major == 3 && !valid_utf8(*s)) return syntax(h.offset);
    return std::string(s->begin(), s->end());
  }

  // An unsigned 32-bit value; tags 2 and 3 before a byte string give a bignum.
  R<uint32_t> u32(Head h) {
    TagLevels levels(*this);
    for (;;) {
      if (h.major != 6) break;
      if (auto e = enter(); !e) return std::unexpected(e.error());
      ++levels.count;
      const uint64_t tag = h.arg;
      auto n = head();
      if (!n) return std::unexpected(n.error());
      if ((tag == 2 || tag == 3) && n->major == 2) {
        auto b = string_body(*n);
        if (!b) return std::unexpected(b.error());
        auto first = std::find_if(b->begin(), b->end(), [](uint8_t c) { return c != 0; });
        if (b->end() - first > 8) return semantic("integer too large");
        uint64_t v = 0;
        for (auto it = first; it != b->end(); ++it) v = (v << 8) | *it;
        if (tag == 3) return semantic("unexpected negative integer");
        if (v > UINT32_MAX) return semantic(invalid_value(show_integer(std::to_string(v)), "u32"));
        return static_cast<uint32_t>(v);
      }
      h = *n;
    }
    if (h.major == 1) return semantic("unexpected negative integer");
    if (h.major != 0) return wrong_type(h, "integer");
    if (h.arg > UINT32_MAX) return semantic(invalid_value(show_integer(std::to_string(h.arg)), "u32"));
    return static_cast<uint32_t>(h.arg);
  }

  // A fixed-length byte array (master_id, nonce): a byte string, or an array of bytes.
  template <std::size_t N>
  R<std::array<uint8_t, N>> byte_array(Head tagged) {
    TagLevels levels(*this);
    auto untagged = past_tags(tagged, levels);
    if (!untagged) return std::unexpected(untagged.error());
    const Head h = *untagged;
    std::array<uint8_t, N> out{};
    if (h.major == 2) {
      if (h.indefinite || h.arg > kScratch) return wrong_type(h, "bytes");
      auto s = take(h.arg);
      if (!s) return std::unexpected(s.error());
      if (s->size() != N) return semantic(invalid_length(s->size(), byte_array_of(N)));
      std::copy(s->begin(), s->end(), out.begin());
      return out;
    }
    if (h.major == 4) {
      auto v = u8_sequence(h);
      if (!v) return std::unexpected(v.error());
      if (v->size() != N) return semantic(invalid_length(v->size(), byte_array_of(N)));
      std::copy(v->begin(), v->end(), out.begin());
      return out;
    }
    return wrong_type(h, "bytes");
  }

  R<std::vector<uint8_t>> u8_sequence(const Head& h) {
    std::vector<uint8_t> out;
    auto r = each(h, [&](Head tagged) -> R<void> {
      TagLevels levels(*this);
      auto untagged = past_tags(tagged, levels);
      if (!untagged) return std::unexpected(untagged.error());
      const Head e = *untagged;
      if (e.major == 1) return semantic("unexpected negative integer");
      if (e.major != 0) return wrong_type(e, "u8");
      if (e.arg > 255) return semantic(invalid_value(show_integer(std::to_string(e.arg)), "u8"));
      out.push_back(static_cast<uint8_t>(e.arg));
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
  }

  // "wrapped": a byte string of any length (chunks joined) or an array of bytes.
  R<std::vector<uint8_t>> byte_buffer(Head tagged) {
    TagLevels levels(*this);
    auto untagged = past_tags(tagged, levels);
    if (!untagged) return std::unexpected(untagged.error());
    const Head h = *untagged;
    if (h.major == 2) return string_body(h);
    if (h.major == 4) return u8_sequence(h);
    return wrong_type(h, "byte buffer");
  }

  // A generic value; a tagged item is refused here.
  R<Value> value(const Head& h) {
    Value v{};
    switch (h.major) {
      case 0:
        v.t = Value::T::UInt;
        v.u = h.arg;
        return v;
      case 1:
        v.t = Value::T::NInt;
        v.u = h.arg;
        return v;
      case 2:
      case 3: {
        auto b = string_body(h);
        if (!b) return std::unexpected(b.error());
        v.t = h.major == 2 ? Value::T::Bytes : Value::T::Text;
        v.bytes = std::move(*b);
        return v;
      }
      case 4:
      case 5: {
        v.t = h.major == 4 ? Value::T::Array : Value::T::Map;
        auto r = each(h, [&](const Head& e) -> R<void> {
          auto item = value(e);
          if (!item) return std::unexpected(item.error());
          v.items.push_back(std::move(*item));
          if (h.major == 5) {
            auto vh = head();
            if (!vh) return std::unexpected(vh.error());
            auto val = value(*vh);
            if (!val) return std::unexpected(val.error());
            v.items.push_back(std::move(*val));
          }
          return {};
        });
        if (!r) return std::unexpected(r.error());
        return v;
      }
      case 6: {
        auto n = head();
        if (!n) return std::unexpected(n.error());
        if ((h.arg == 2 || h.arg == 3) && n->major == 2) {
          auto b = string_body(*n);
          if (!b) return std::unexpected(b.error());
          return semantic(invalid_type(show_integer(bignum_text(*b, h.arg == 3)), "any value"));
        }
        return semantic("untagged and internally tagged enums do not support enum input");
      }
      default:
        if (h.is_break()) return syntax(h.offset);
        if (h.info == 20 || h.info == 21) {
          v.t = Value::T::Bool;
          v.u = h.info == 21;
        } else if (h.info == 22) {
          v.t = Value::T::Null;
        } else if (h.info == 23) {
          v.t = Value::T::Undefined;
        } else if (h.info >= 25 && h.info <= 27) {
          v.t = Value::T::Float;
          v.f = float_of(h);
        } else {
          v.t = Value::T::Simple;
        }
        return v;
    }
  }

  // The decimal value of a bignum: n, or -1 - n for a negative one (tag 3).
  static std::string bignum_text(std::vector<uint8_t> n, bool negative) {
    if (negative) {  // -1 - n = -(n + 1)
      int i = static_cast<int>(n.size()) - 1;
      for (; i >= 0 && n[i] == 0xff; --i) n[i] = 0;
      if (i >= 0) ++n[i];
      else n.insert(n.begin(), 1);
    }
    std::string d;
    while (std::any_of(n.begin(), n.end(), [](uint8_t c) { return c != 0; })) {
      unsigned rem = 0;
      for (auto& c : n) {
        unsigned cur = rem * 256 + c;
        c = static_cast<uint8_t>(cur / 10);
        rem = cur % 10;
      }
      d.insert(d.begin(), static_cast<char>('0' + rem));
    }
    if (d.empty()) d = "0";
    return negative ? "-" + d : d;
  }

 private:
  std::span<const uint8_t> in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// ---- the kind and its fields, from the set-aside entries of a slot ----------------

struct Entry {
  std::string key;
  Value value;
};

R<std::string> text_field(const Value& v) {
  if (v.t != Value::T::Text) return semantic(invalid_type(show_value(v), "a string"));
  return std::string(v.text());
}

R<uint32_t> u32_field(const Value& v) {
  if (v.t == Value::T::UInt) {
    if (v.u > UINT32_MAX) return semantic(invalid_value(show_value(v), "u32"));
    return static_cast<uint32_t>(v.u);
  }
  if (v.t == Value::T::NInt) return semantic(invalid_value(show_value(v), "u32"));
  return semantic(invalid_type(show_value(v), "u32"));
}

R<std::array<uint8_t, 16>> salt_field(const Value& v) {
  std::array<uint8_t, 16> out{};
  std::vector<uint8_t> b;
  if (v.t == Value::T::Bytes) {
    b = v.bytes;
  } else if (v.t == Value::T::Array) {
    for (const Value& e : v.items) {
      if (e.t != Value::T::UInt) return semantic(invalid_type(show_value(e), "u8"));
      if (e.u > 255) return semantic(invalid_value(show_value(e), "u8"));
      b.push_back(static_cast<uint8_t>(e.u));
    }
  } else {
    return semantic(invalid_type(show_value(v), "bytes"));
  }
  if (b.size() != 16) return semantic(invalid_length(b.size(), byte_array_of(16)));
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

R<Argon2Params> params_field(const Value& v) {
  Argon2Params p;
  if (v.t == Value::T::Array) {
    if (v.items.size() < 3)
      return semantic(invalid_length(v.items.size(), "struct Argon2Params with 3 elements"));
    uint32_t* dst[3] = {&p.m_cost, &p.t_cost, &p.p_cost};
    for (int i = 0; i < 3; ++i) {
      auto c = u32_field(v.items[i]);
      if (!c) return std::unexpected(c.error());
      *dst[i] = *c;
    }
    if (v.items.size() > 3) return semantic(invalid_length(v.items.size(), "struct Argon2Params with 3 elements"));
    return p;
  }
  if (v.t != Value::T::Map) return semantic(invalid_type(show_value(v), "struct Argon2Params"));
  const char* names[3] = {"m_cost", "t_cost", "p_cost"};
  uint32_t* dst[3] = {&p.m_cost, &p.t_cost, &p.p_cost};
  bool seen[3] = {};
  for (std::size_t i = 0; i + 1 < v.items.size(); i += 2) {
    const Value& k = v.items[i];
    if (k.t != Value::T::Text && k.t != Value::T::Bytes) continue;
    for (int f = 0; f < 3; ++f) {
      if (k.text() != names[f]) continue;
      if (seen[f]) return semantic(duplicate(names[f]));
      auto c = u32_field(v.items[i + 1]);
      if (!c) return std::unexpected(c.error());
      *dst[f] = *c;
      seen[f] = true;
    }
  }
  for (int f = 0; f < 3; ++f)
    if (!seen[f]) return semantic(missing(names[f]));
  return p;
}

// Takes the named fields of one kind from the set-aside entries in the order they stood;
// entries the kind does not name are dropped. Missing fields are reported last, in
// declaration order.
R<SlotKind> kind_fields(uint32_t index, const std::vector<Entry>& rest) {
  static const std::vector<std::vector<std::string_view>> fields = {
      {"service", "account"}, {"params", "salt"}, {"salt"}, {"path"}, {"salt"}};
  const auto& names = fields[index];
  std::vector<bool> seen(names.size(), false);
  KeystoreKind ks;
  PassphraseKind pp;
  FileKind fk;
  std::array<uint8_t, 16> salt{};
  for (const Entry& e : rest) {
    auto at = std::find(names.begin(), names.end(), e.key);
    if (at == names.end()) continue;
    const std::size_t f = static_cast<std::size_t>(at - names.begin());
    if (seen[f]) return semantic(duplicate(e.key));
    seen[f] = true;
    if (e.key == "params") {
      auto p = params_field(e.value);
      if (!p) return std::unexpected(p.error());
      pp.params = *p;
    } else if (e.key == "salt") {
      auto v = salt_field(e.value);
      if (!v) return std::unexpected(v.error());
      salt = *v;
    } else {
      auto v = text_field(e.value);
      if (!v) return std::unexpected(v.error());
      (e.key == "service" ? ks.service : e.key == "account" ? ks.account : fk.path) = std::move(*v);
    }
  }
  for (std::size_t f = 0; f < names.size(); ++f)
    if (!seen[f]) return semantic(missing(std::string(names[f]).c_str()));
  switch (index) {
    case 0: return SlotKind{ks};
    case 1: pp.salt = salt; return SlotKind{pp};
    case 2: return SlotKind{RecoveryKind{salt}};
    case 3: return SlotKind{fk};
    default: return SlotKind{ExternalKind{salt}};
  }
}

R<SlotKind> slot_kind(const std::vector<Entry>& rest) {
  const Value* tag = nullptr;
  for (const Entry& e : rest) {
    if (e.key != "kind") continue;
    if (tag) return semantic(duplicate("kind"));
    tag = &e.value;
  }
  if (!tag) return semantic(missing("kind"));
  uint32_t index;
  if (tag->t == Value::T::Text || tag->t == Value::T::Bytes) {
    auto name = tag->t == Value::T::Text ? std::string(tag->text()) : lossy_utf8(tag->bytes);
    auto i = slot_kind_from_name(name);
    if (!i) return semantic(i.error());
    index = *i;
  } else if (tag->t == Value::T::UInt) {
    if (tag->u >= 5) return semantic(invalid_value(show_value(*tag), "variant index 0 <= i < 5"));
    index = static_cast<uint32_t>(tag->u);
  } else {
    return semantic(invalid_type(show_value(*tag), "variant identifier"));
  }
  return kind_fields(index, rest);
}

R<Slot> read_slot(Reader& r, Head tagged) {
  Reader::TagLevels levels(r);
  auto untagged = r.past_tags(tagged, levels);
  if (!untagged) return std::unexpected(untagged.error());
  const Head h = *untagged;
  if (h.major != 5) return r.wrong_type(h, "map");
  std::optional<uint32_t> id;
  std::optional<std::array<uint8_t, 24>> nonce;
  std::optional<std::vector<uint8_t>> wrapped;
  std::vector<Entry> rest;
  auto done = r.each(h, [&](const Head& kh) -> R<void> {
    auto key = r.key(kh);
    if (!key) return std::unexpected(key.error());
    auto vh = r.head();
    if (!vh) return std::unexpected(vh.error());
    if (*key == "id") {
      if (id) return semantic(duplicate(*key));
      auto v = r.u32(*vh);
      if (!v) return std::unexpected(v.error());
      id = *v;
    } else if (*key == "nonce") {
      if (nonce) return semantic(duplicate(*key));
      auto v = r.byte_array<24>(*vh);
      if (!v) return std::unexpected(v.error());
      nonce = *v;
    } else if (*key == "wrapped") {
      if (wrapped) return semantic(duplicate(*key));
      auto v = r.byte_buffer(*vh);
      if (!v) return std::unexpected(v.error());
      wrapped = std::move(*v);
    } else {
      auto v = r.value(*vh);
      if (!v) return std::unexpected(v.error());
      rest.push_back(Entry{std::move(*key), std::move(*v)});
    }
    return {};
  });
  if (!done) return std::unexpected(done.error());
  if (!id) return semantic(missing("id"));
  if (!nonce) return semantic(missing("nonce"));
  if (!wrapped) return semantic(missing("wrapped"));
  auto kind = slot_kind(rest);
  if (!kind) return std::unexpected(kind.error());
  return Slot{*id, std::move(*kind), *nonce, std::move(*wrapped)};
}

R<std::vector<Slot>> read_slots(Reader& r, Head tagged) {
  Reader::TagLevels levels(r);
  auto untagged = r.past_tags(tagged, levels);
  if (!untagged) return std::unexpected(untagged.error());
  const Head h = *untagged;
  std::vector<Slot> slots;
  if (h.major == 2) {
    auto b = r.string_body(h);
    if (!b) return std::unexpected(b.error());
    if (!b->empty()) return semantic(invalid_type(show_integer(std::to_string((*b)[0])), "struct Slot"));
    return slots;
  }
  if (h.major != 4) return r.wrong_type(h, "array");
  auto done = r.each(h, [&](const Head& eh) -> R<void> {
    auto s = read_slot(r, eh);
    if (!s) return std::unexpected(s.error());
    slots.push_back(std::move(*s));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return slots;
}

R<KeySlotFile> read_file(Reader& r) {
  auto first = r.head();
  if (!first) return std::unexpected(first.error());
  Reader::TagLevels levels(r);
  auto h = r.past_tags(*first, levels);
  if (!h) return std::unexpected(h.error());
  if (h->major != 5) return r.wrong_type(*h, "map");
  std::optional<uint32_t> version;
  std::optional<std::array<uint8_t, 16>> master_id;
  std::optional<std::vector<Slot>> slots;
  auto done = r.each(*h, [&](const Head& kh) -> R<void> {
    auto key = r.key(kh);
    if (!key) return std::unexpected(key.error());
    auto vh = r.head();
    if (!vh) return std::unexpected(vh.error());
    if (*key == "version") {
      if (version) return semantic(duplicate(*key));
      auto v = r.u32(*vh);
      if (!v) return std::unexpected(v.error());
      version = *v;
    } else if (*key == "master_id") {
      if (master_id) return semantic(duplicate(*key));
      auto v = r.byte_array<16>(*vh);
      if (!v) return std::unexpected(v.error());
      master_id = *v;
    } else if (*key == "slots") {
      if (slots) return semantic(duplicate(*key));
      auto v = read_slots(r, *vh);
      if (!v) return std::unexpected(v.error());
      slots = std::move(*v);
    } else {
      return r.skip_after(*vh);
    }
    return {};
  });
  if (!done) return std::unexpected(done.error());
  if (!version) return semantic(missing("version"));
  if (!master_id) return semantic(missing("master_id"));
  if (!slots) return semantic(missing("slots"));
  return KeySlotFile{*version, *master_id, std::move(*slots)};
}

}  // namespace

KeyResult<KeySlotFile> read_key_slot_file(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  auto file = read_file(r);
  if (!file) return std::unexpected(KeySlotError::invalid(render(file.error())));
  if (file->version != 1) return std::unexpected(KeySlotError::unsupported_version(file->version));
  return std::move(*file);
}

}  // namespace vesk::keys
