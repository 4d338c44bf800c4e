// Encoding values: the plain encoder (entries as they stand), the canonical form
// and its encoder with the size limit. Canonical maps are ordered by the bytes of
// their keys' encodings; each key is encoded once per map, not once per compare,
// and a small map keyed by texts is ordered by the texts before it is written.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <numeric>

#include "document-store/cbor/cbor.h"
#include "document-store/cbor/cbor_stream.h"

namespace vesk {

namespace cs = cbor_stream;

namespace {

// Copies a few bytes without a library call for the short strings, keys, hashes
// and signatures that make up most of a document: up to 64 bytes as overlapping
// 16-, 8- or 4-byte moves.
inline void copy_bytes(uint8_t* dst, const uint8_t* src, std::size_t n) {
  using Chunk = uint8_t __attribute__((vector_size(16), aligned(1)));
  if (n > 16 && n <= 64) {
    Chunk a, b, c, d;
    std::memcpy(&a, src, 16);
    std::memcpy(&b, src + n - 16, 16);
    if (n > 32) {
      std::memcpy(&c, src + 16, 16);
      std::memcpy(&d, src + n - 32, 16);
      std::memcpy(dst + 16, &c, 16);
      std::memcpy(dst + n - 32, &d, 16);
    }
    std::memcpy(dst, &a, 16);
    std::memcpy(dst + n - 16, &b, 16);
  } else if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
  } else {
    std::memcpy(dst, src, n);
  }
}

// Appends to a byte vector through a raw cursor; grows geometrically. The
// vector's data and size are held here between growths, so a write checks its
// room without going back to the vector.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out), data_(out.data()), cap_(out.size()), len_(out.size()) {}
  // Writes from the start of a scratch buffer whose bytes are reused as they are
  // (no shrinking, so the next use does not pay for zeroing them again).
  Writer(Bytes& scratch, std::size_t start)
      : out_(scratch), data_(scratch.data()), cap_(scratch.size()), len_(start), keep_size_(true) {}
  ~Writer() {
    if (!keep_size_) out_.resize(len_);
  }

  void head(uint8_t major, uint64_t arg) {
    if (cap_ - len_ < 9) grow(9);
    len_ += cs::put_head(data_ + len_, major, arg);
  }
  void byte(uint8_t b) {
    if (cap_ == len_) grow(1);
    data_[len_++] = b;
  }
  void raw(const void* p, std::size_t n) {
    if (cap_ - len_ < n) grow(n);
    copy_bytes(data_ + len_, static_cast<const uint8_t*>(p), n);
    len_ += n;
  }
  // A head and the content of a string, with one capacity check.
  __attribute__((always_inline)) void string(uint8_t major, const void* p, std::size_t n) {
    if (cap_ - len_ < n + 9) grow(n + 9);
    len_ += cs::put_head(data_ + len_, major, n);
    copy_bytes(data_ + len_, static_cast<const uint8_t*>(p), n);
    len_ += n;
  }
  void floating(double d) {
    if (cap_ - len_ < 9) grow(9);
    len_ += cs::put_float(data_ + len_, d);
  }
  std::size_t size() const { return len_; }

 private:
  __attribute__((noinline)) void grow(std::size_t n) {
    std::size_t want = std::max<std::size_t>({cap_ * 2, len_ + n, 256});
    out_.resize(want);
    data_ = out_.data();
    cap_ = out_.size();
  }
  Bytes& out_;
  uint8_t* data_;
  std::size_t cap_;
  std::size_t len_;
  bool keep_size_ = false;
};

void write_integer(Writer& w, __int128 n) {
  if (n >= 0)
    w.head(cs::kUnsigned, static_cast<uint64_t>(n));
  else
    w.head(cs::kNegative, static_cast<uint64_t>(-1 - n));
}

void write_value(Writer& w, const CborValue& v) {
  switch (v.kind()) {
    case CborKind::Integer: write_integer(w, *v.as_integer()); return;
    case CborKind::Bytes: {
      const Bytes& b = *v.as_bytes();
      w.string(cs::kByteString, b.data(), b.size());
      return;
    }
    case CborKind::Float: w.floating(*v.as_float()); return;
    case CborKind::Text: {
      const std::string& t = *v.as_text();
      w.string(cs::kTextString, t.data(), t.size());
      return;
    }
    case CborKind::Bool: w.byte(*v.as_bool() ? 0xf5 : 0xf4); return;
    case CborKind::Null: w.byte(0xf6); return;
    case CborKind::Tag: {
      const CborTag& t = *v.as_tag();
      w.head(cs::kTag, t.number);
      if (t.content)
        write_value(w, *t.content);
      else
        w.byte(0xf6);
      return;
    }
    case CborKind::Array: {
      const auto& a = *v.as_array();
      w.head(cs::kArray, a.size());
      for (const auto& e : a) write_value(w, e);
      return;
    }
    case CborKind::Map: {
      const auto& m = *v.as_map();
      w.head(cs::kMap, m.size());
      for (const auto& [k, e] : m) {
        write_value(w, k);
        write_value(w, e);
      }
      return;
    }
  }
}

bool bytes_less(const uint8_t* a, std::size_t an, const uint8_t* b, std::size_t bn) {
  int c = std::memcmp(a, b, std::min(an, bn));
  return c < 0 || (c == 0 && an < bn);
}

// True when the value holds a map somewhere, so its canonical form may differ
// from the value as it stands.
bool holds_map(const CborValue& v) {
  switch (v.kind()) {
    case CborKind::Map: return true;
    case CborKind::Tag: return v.as_tag()->content && holds_map(*v.as_tag()->content);
    case CborKind::Array:
      for (const auto& e : *v.as_array())
        if (holds_map(e)) return true;
      return false;
    default: return false;
  }
}

// One map entry already written into the output: where its key starts, the
// key's first 16 bytes as two big-endian numbers (compared before any memcmp),
// and the lengths of the key and of the whole entry.
struct Entry {
  uint64_t p0, p1;
  std::size_t start, key_len, len;
};

// A text key of a small map, ordered before anything is written: a text's
// encoding orders by its length, then by its bytes, of which the first 16 are
// held as two big-endian numbers.
struct TextKey {
  uint64_t p0, p1;
  uint32_t size, index;
  const char* data;
};

// The first 8 of n bytes as a big-endian number, zero-padded, in at most two loads.
inline uint64_t text_prefix(const char* p, std::size_t n) {
  if (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
  }
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return static_cast<uint64_t>(__builtin_bswap32(a)) << 32 |
           static_cast<uint64_t>(__builtin_bswap32(b)) << (32 - 8 * (n - 4));
  }
  uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (56 - 8 * i);
  return v;
}

inline bool text_key_less(const TextKey& a, const TextKey& b) {
  if (a.size != b.size) return a.size < b.size;
  if (a.p0 != b.p0) return a.p0 < b.p0;
  if (a.p1 != b.p1) return a.p1 < b.p1;
  if (a.size > 16) {
    int c = std::memcmp(a.data + 16, b.data + 16, a.size - 16);
    if (c != 0) return c < 0;
  }
  return a.index < b.index;  // repeated keys keep their stored order
}

// Per-thread scratch of the canonical encoder, reused between calls so a large
// encoding does not pay for growing a fresh buffer every time.
struct Scratch {
  Bytes out;
  std::vector<Entry> entries;  // a stack: each map uses the part above its base
  Bytes moved;                 // the bytes of one map while its entries are reordered
  std::vector<std::pair<uint64_t, uint32_t>> radix_a, radix_b;
  std::vector<uint32_t> order;
  std::vector<Entry> deferred;  // the top-level map's sorted entries, when reordered
  std::vector<TextKey> text_keys;  // a stack, as entries
};

// The first 8 of a key's n bytes as a big-endian number, zero-padded; `readable`
// bytes from p may be read (the entry's value follows its key), so most keys
// take one load.
inline uint64_t key_prefix(const uint8_t* p, std::size_t n, std::size_t readable) {
  if (readable >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    v = __builtin_bswap64(v);
    return n >= 8 ? v : n == 0 ? 0 : v & (~uint64_t{0} << (64 - 8 * n));
  }
  uint64_t v = 0;
  for (std::size_t i = 0; i < n && i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (56 - 8 * i);
  return v;
}

// Large maps whose keys differ in at most 8 of their first 16 bytes (keys of one
// family, such as "field-00001") sort by those bytes packed into one number with
// a byte-wise radix sort; runs of equal prefixes then get the full comparison.
// Other large maps use an ordinary comparison sort.
constexpr std::size_t kRadixMin = 64;

inline uint8_t prefix_byte(uint64_t p0, uint64_t p1, int pos) {
  return static_cast<uint8_t>(pos < 8 ? p0 >> (56 - 8 * pos) : p1 >> (56 - 8 * (pos - 8)));
}

// Gives the sorted order of the entries [first, last) as indices from first.
template <typename It, typename Less>
const std::vector<uint32_t>& radix_order(It first, It last, Less less, Scratch& s) {
  const std::size_t n = static_cast<std::size_t>(last - first);
  auto& order = s.order;
  order.resize(n);
  auto by_index = [&](uint32_t x, uint32_t y) { return less(first[x], first[y]); };
  uint64_t d0 = 0, d1 = 0;
  for (It it = first; it != last; ++it) {
    d0 |= it->p0 ^ first->p0;
    d1 |= it->p1 ^ first->p1;
  }
  // Only the prefix bits that vary between keys take part (digits differ in
  // their low four bits, for example): packed together they make the sort key.
  const int bits = std::popcount(d0) + std::popcount(d1);
  if (bits > 64) {
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    std::sort(order.begin(), order.end(), by_index);
    return order;
  }
  struct Run {
    int word, shift;
    uint64_t mask;
    int len;
  } runs[128];
  int nr = 0;
  for (int word = 0; word < 2; ++word) {
    const uint64_t d = word == 0 ? d0 : d1;
    for (int bit = 63; bit >= 0;) {
      if (!((d >> bit) & 1)) {
        --bit;
        continue;
      }
      int hi = bit;
      while (bit >= 0 && ((d >> bit) & 1)) --bit;
      const int len = hi - bit;
      runs[nr++] = {word, bit + 1, (uint64_t{2} << (len - 1)) - 1, len};
    }
  }
  auto& a = s.radix_a;
  auto& b = s.radix_b;
  a.resize(n);
  b.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Entry& e = first[static_cast<std::ptrdiff_t>(i)];
    uint64_t c = 0;
    for (int r = 0; r < nr; ++r)
      c = (c << runs[r].len) | (((runs[r].word ? e.p1 : e.p0) >> runs[r].shift) & runs[r].mask);
    a[i] = {c, static_cast<uint32_t>(i)};
  }
  const int passes = (bits + 7) / 8;
  uint32_t counts[8][256] = {};
  for (const auto& ck : a)
    for (int k = 0; k < passes; ++k) ++counts[k][static_cast<uint8_t>(ck.first >> (8 * k))];
  for (int k = 0; k < passes; ++k) {
    const int shift = 8 * k;
    uint32_t sum = 0;
    for (auto& x : counts[k]) {
      uint32_t t = x;
      x = sum;
      sum += t;
    }
    for (const auto& ck : a) b[counts[k][static_cast<uint8_t>(ck.first >> shift)]++] = ck;
    a.swap(b);
  }
  for (std::size_t i = 0; i < n; ++i) order[i] = a[i].second;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && a[j].first == a[i].first) ++j;
    if (j - i > 1)
      std::sort(order.begin() + static_cast<std::ptrdiff_t>(i), order.begin() + static_cast<std::ptrdiff_t>(j), by_index);
    i = j;
  }
  return order;
}

// Sorts a small map's entries and gives whether any moved. Maps built by code or
// read back tend to be in canonical order but for a few entries, which insertion
// sorting moves in about one pass; one that takes many moves is left to the
// general sort.
template <typename It, typename Less>
bool small_sort(It first, It last, Less less) {
  const std::ptrdiff_t n = last - first;
  std::ptrdiff_t budget = 4 * n;
  bool moved = false;
  for (It i = first + 1; i != last; ++i) {
    if (!less(*i, *(i - 1))) continue;
    moved = true;
    auto moving = *i;
    It j = i;
    do {
      *j = *(j - 1);
      --j;
      --budget;
    } while (j != first && less(moving, *(j - 1)));
    *j = moving;
    if (budget < 0) {
      std::sort(first, last, less);
      return true;
    }
  }
  return moved;
}

// Canonical encoding straight from a borrowed value, without the copy that
// canonicalize() would make: each map's entries are written in their stored
// order, then reordered in place by the bytes of their (canonical) keys.
void write_canonical(Writer& w, const CborValue& v, Scratch& s);

// Writes the entries of a small map (at most 64, those of `left_out` left out) in
// canonical order when every key is a text, sorting the keys themselves first;
// false, with nothing written, when some key is not a text (or is far too long
// to be encoded anyway).
bool write_text_keyed_entries(Writer& w, const CborValue::Map& m, Scratch& s, uint64_t left_out) {
  const std::size_t base = s.text_keys.size();
  for (std::size_t i = 0; i < m.size(); ++i) {
    if ((left_out >> i) & 1) continue;
    const std::string* t = m[i].first.as_text();
    if (t == nullptr || t->size() > UINT32_MAX) {
      s.text_keys.resize(base);
      return false;
    }
    const std::size_t n = t->size();
    s.text_keys.push_back(TextKey{text_prefix(t->data(), n), n > 8 ? text_prefix(t->data() + 8, n - 8) : 0,
                                  static_cast<uint32_t>(n), static_cast<uint32_t>(i), t->data()});
  }
  small_sort(s.text_keys.begin() + static_cast<std::ptrdiff_t>(base), s.text_keys.end(), text_key_less);
  // Values may be maps that push keys of their own: the stack is read by position.
  const std::size_t end = s.text_keys.size();
  for (std::size_t j = base; j < end; ++j) {
    const TextKey& key = s.text_keys[j];
    const CborValue& e = m[key.index].second;
    w.string(cs::kTextString, key.data, key.size);
    if (const std::string* t = e.as_text())
      w.string(cs::kTextString, t->data(), t->size());
    else if (e.is_map() || e.is_array() || e.is_tag())
      write_canonical(w, e, s);
    else
      write_value(w, e);
  }
  s.text_keys.resize(base);
  return true;
}

// With `defer`, a map's entries are left in stored order and their sorted order
// is kept in s.deferred, for the caller to apply while copying the result out.
// With `leave_out`, the entries whose keys it picks are not written at all.
void write_canonical_map(Writer& w, const CborValue::Map& m, Scratch& s, bool defer = false,
                         bool (*leave_out)(const CborValue& key) = nullptr) {
  // The head needs the count of entries kept before any is written; of a map of
  // up to 64 entries, which ones are is remembered rather than asked again.
  std::size_t kept = m.size();
  uint64_t left_out = 0;
  if (leave_out != nullptr)
    for (std::size_t i = 0; i < m.size(); ++i)
      if (leave_out(m[i].first)) {
        --kept;
        if (i < 64) left_out |= uint64_t{1} << i;
      }
  w.head(cs::kMap, kept);
  if (kept == 0) return;
  if (kept >= 2 && kept < kRadixMin && m.size() <= 64 &&
      write_text_keyed_entries(w, m, s, leave_out != nullptr ? left_out : 0))
    return;
  const std::size_t entries_start = w.size();
  const std::size_t base = s.entries.size();
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (leave_out != nullptr && (i < 64 ? (left_out >> i) & 1 : leave_out(m[i].first))) continue;
    const CborValue& k = m[i].first;
    const CborValue& e = m[i].second;
    std::size_t start = w.size();
    if (!k.is_text() && holds_map(k))
      write_canonical(w, k, s);
    else
      write_value(w, k);
    std::size_t key_len = w.size() - start;
    if (e.is_map() || e.is_array() || e.is_tag())
      write_canonical(w, e, s);
    else
      write_value(w, e);
    // Field by field: a copy of a whole Entry built on the stack would read it back
    // wider than it was written, which stalls.
    Entry& entry = s.entries.emplace_back();
    entry.start = start;
    entry.key_len = key_len;
    entry.len = w.size() - start;
  }
  if (kept < 2) {
    s.entries.resize(base);
    return;
  }
  // The prefixes are read once every entry is written, not while its bytes are
  // still on their way to memory.
  const uint8_t* buf = s.out.data();
  auto first = s.entries.begin() + static_cast<std::ptrdiff_t>(base);
  for (auto it = first; it != s.entries.end(); ++it) {
    const uint8_t* key = buf + it->start;
    it->p0 = key_prefix(key, it->key_len, it->len);
    it->p1 = it->key_len > 8 ? key_prefix(key + 8, it->key_len - 8, it->len - 8) : 0;
  }
  // Ties between identical keys fall back to the stored order (start offsets
  // grow with it), which makes the unstable sort stable.
  auto less = [buf](const Entry& a, const Entry& b) {
    if (a.p0 != b.p0) return a.p0 < b.p0;
    if (a.p1 != b.p1) return a.p1 < b.p1;
    if (a.key_len > 16 && b.key_len > 16) {
      int c = std::memcmp(buf + a.start + 16, buf + b.start + 16, std::min(a.key_len, b.key_len) - 16);
      if (c != 0) return c < 0;
    }
    if (a.key_len != b.key_len) return a.key_len < b.key_len;
    return a.start < b.start;
  };
  if (defer) s.deferred.clear();
  const bool small = kept < kRadixMin;
  // A small map is sorted in place (no moves when it is in order already); a large
  // one is looked at first.
  if (small ? small_sort(first, s.entries.end(), less) : !std::is_sorted(first, s.entries.end(), less)) {
    if (defer) {
      if (small)
        s.deferred.assign(first, s.entries.end());
      else
        for (uint32_t i : radix_order(first, s.entries.end(), less, s)) s.deferred.push_back(first[i]);
      s.entries.resize(base);
      return;
    }
    // The entries lie back to back in stored order; copy them out, then back in
    // sorted order.
    const std::size_t lo = entries_start, hi = w.size();
    s.moved.assign(buf + lo, buf + hi);
    uint8_t* dst = s.out.data() + lo;
    auto place = [&](const Entry& e) {
      copy_bytes(dst, s.moved.data() + (e.start - lo), e.len);
      dst += e.len;
    };
    if (small) {
      for (auto it = first; it != s.entries.end(); ++it) place(*it);
    } else {
      for (uint32_t i : radix_order(first, s.entries.end(), less, s)) place(first[i]);
    }
  }
  s.entries.resize(base);
}

void write_canonical(Writer& w, const CborValue& v, Scratch& s) {
  switch (v.kind()) {
    case CborKind::Tag: {
      const CborTag& t = *v.as_tag();
      w.head(cs::kTag, t.number);
      if (t.content)
        write_canonical(w, *t.content, s);
      else
        w.byte(0xf6);
      return;
    }
    case CborKind::Array: {
      const auto& a = *v.as_array();
      w.head(cs::kArray, a.size());
      for (const auto& e : a) write_canonical(w, e, s);
      return;
    }
    case CborKind::Map: write_canonical_map(w, *v.as_map(), s); return;
    default: write_value(w, v); return;
  }
}

}  // namespace

namespace {

// A piece of a gathered encoding: a range of the small bytes (borrowed null) or
// a string borrowed from the value. The small bytes may still move while they
// grow, so their ranges are offsets until the end.
struct Piece {
  const uint8_t* borrowed;
  std::size_t offset, size;
};

struct Gather {
  Writer& w;
  std::size_t borrow_from;
  std::vector<Piece> pieces;
  std::size_t run_start = 0;  // where the small bytes not yet in a piece start

  void string(uint8_t major, const uint8_t* p, std::size_t n) {
    if (n < borrow_from) {
      w.string(major, p, n);
      return;
    }
    w.head(major, n);
    pieces.push_back({nullptr, run_start, w.size() - run_start});
    pieces.push_back({p, 0, n});
    run_start = w.size();
  }

  void value(const CborValue& v) {
    switch (v.kind()) {
      case CborKind::Bytes: {
        const Bytes& b = *v.as_bytes();
        string(cs::kByteString, b.data(), b.size());
        return;
      }
      case CborKind::Text: {
        const std::string& t = *v.as_text();
        string(cs::kTextString, reinterpret_cast<const uint8_t*>(t.data()), t.size());
        return;
      }
      case CborKind::Tag: {
        const CborTag& t = *v.as_tag();
        w.head(cs::kTag, t.number);
        if (t.content)
          value(*t.content);
        else
          w.byte(0xf6);
        return;
      }
      case CborKind::Array: {
        const auto& a = *v.as_array();
        w.head(cs::kArray, a.size());
        for (const auto& e : a) value(e);
        return;
      }
      case CborKind::Map: {
        const auto& m = *v.as_map();
        w.head(cs::kMap, m.size());
        for (const auto& [k, e] : m) {
          value(k);
          value(e);
        }
        return;
      }
      default: write_value(w, v); return;
    }
  }
};

}  // namespace

std::size_t encode_value_pieces(const CborValue& value, std::size_t borrow_from, Bytes& small,
                                std::vector<std::span<const uint8_t>>& pieces) {
  const std::size_t small_start = small.size();
  // Reused between calls: a frame's worth of pieces is a few entries.
  thread_local std::vector<Piece> found;
  {
    Writer w(small);
    Gather g{w, borrow_from, std::move(found), small_start};
    g.pieces.clear();
    g.value(value);
    g.pieces.push_back({nullptr, g.run_start, w.size() - g.run_start});
    found = std::move(g.pieces);
  }
  std::size_t total = 0;
  for (const Piece& p : found) {
    if (p.size == 0) continue;
    pieces.emplace_back(p.borrowed != nullptr ? p.borrowed : small.data() + p.offset, p.size);
    total += p.size;
  }
  return total;
}

void encode_value_into(const CborValue& value, Bytes& out) {
  Writer w(out);
  write_value(w, value);
}

Bytes encode_value(const CborValue& value) {
  Bytes out;
  encode_value_into(value, out);
  return out;
}

bool encoded_key_less(const CborValue& a, const CborValue& b) {
  Bytes ea = encode_value(a), eb = encode_value(b);
  return bytes_less(ea.data(), ea.size(), eb.data(), eb.size());
}

CborValue canonicalize(CborValue value) {
  switch (value.kind()) {
    case CborKind::Tag: {
      CborTag& t = *value.as_tag();
      if (t.content) *t.content = canonicalize(std::move(*t.content));
      return value;
    }
    case CborKind::Array:
      for (auto& e : *value.as_array()) e = canonicalize(std::move(e));
      return value;
    case CborKind::Map: {
      auto& m = *value.as_map();
      for (auto& [k, e] : m) {
        k = canonicalize(std::move(k));
        e = canonicalize(std::move(e));
      }
      if (m.size() < 2) return value;
      std::vector<Bytes> enc(m.size());
      for (std::size_t i = 0; i < m.size(); ++i) enc[i] = encode_value(m[i].first);
      std::vector<uint32_t> order(m.size());
      std::iota(order.begin(), order.end(), 0u);
      std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return bytes_less(enc[a].data(), enc[a].size(), enc[b].data(), enc[b].size());
      });
      CborValue::Map sorted;
      sorted.reserve(m.size());
      for (uint32_t i : order) sorted.push_back(std::move(m[i]));
      m = std::move(sorted);
      return value;
    }
    default: return value;
  }
}

std::expected<Bytes, CborError> to_canonical_cbor(const CborValue& value) {
  thread_local Scratch scratch;
  std::size_t len;
  scratch.deferred.clear();
  {
    Writer w(scratch.out, 0);
    // A top-level map is reordered while the result is copied out, saving one
    // pass over its bytes.
    if (value.is_map())
      write_canonical_map(w, *value.as_map(), scratch, true);
    else
      write_canonical(w, value, scratch);
    len = w.size();
  }
  std::expected<Bytes, CborError> result;
  if (len > kCborMaxEncodedSize) {
    result = std::unexpected(CborError::oversized(len));
  } else if (scratch.deferred.empty()) {
    result = Bytes(scratch.out.begin(), scratch.out.begin() + static_cast<std::ptrdiff_t>(len));
  } else {
    Bytes out(len);
    const uint8_t* src = scratch.out.data();
    // The map's head, then its entries in sorted order.
    std::size_t first_entry = len;
    for (const Entry& e : scratch.deferred) first_entry = std::min(first_entry, e.start);
    std::memcpy(out.data(), src, first_entry);
    uint8_t* dst = out.data() + first_entry;
    for (const Entry& e : scratch.deferred) {
      copy_bytes(dst, src + e.start, e.len);
      dst += e.len;
    }
    result = std::move(out);
  }
  // Keep an ordinary document's worth of scratch, not the largest ever seen.
  if (scratch.out.size() > (std::size_t{4} << 20)) Bytes().swap(scratch.out);
  if (scratch.moved.capacity() > (std::size_t{4} << 20)) Bytes().swap(scratch.moved);
  return result;
}

std::expected<void, CborError> with_canonical_map(const CborValue::Map& map, bool (*leave_out)(const CborValue& key),
                                                  const std::function<void(std::span<const uint8_t>)>& use) {
  thread_local Scratch scratch;
  std::size_t len;
  {
    Writer w(scratch.out, 0);
    write_canonical_map(w, map, scratch, false, leave_out);
    len = w.size();
  }
  std::expected<void, CborError> result;
  if (len > kCborMaxEncodedSize)
    result = std::unexpected(CborError::oversized(len));
  else
    use(std::span<const uint8_t>(scratch.out.data(), len));
  if (scratch.out.size() > (std::size_t{4} << 20)) Bytes().swap(scratch.out);
  if (scratch.moved.capacity() > (std::size_t{4} << 20)) Bytes().swap(scratch.moved);
  return result;
}

}  // namespace vesk
