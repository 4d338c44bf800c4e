// The core's CBOR reader: values in place inside the caller's buffer, dotted-path
// look-ups, array iteration and copies of texts and byte strings. A buffer is
// checked for well-formedness as a whole before any value is handed out, so the
// walks below never step outside it. A text is handed out only when it is UTF-8:
// what the core keeps or passes on goes to apps whose decoders refuse anything else.
#include <cstring>

#include "core/cbor/vesk_cbor.h"
#include "document-store/cbor/cbor_stream.h"

namespace cs = vesk::cbor_stream;

namespace {

const uint8_t* end_of(const vesk_cbor_value* v) { return v->buf + v->len; }

bool head_at(const vesk_cbor_value* v, const uint8_t* p, cs::Head& h) {
  if (!p || p < v->buf || p >= end_of(v)) return false;
  return cs::read_head(p, static_cast<size_t>(end_of(v) - p), h) == cs::HeadStatus::Ok;
}

bool at_end(const vesk_cbor_value* it) {
  if (!it->ptr || it->ptr >= end_of(it)) return true;
  if (it->indefinite) return *it->ptr == cs::kBreak;
  return it->remaining == 0;
}

// Length of the item at p (the buffer was validated, so this only measures it).
size_t item_size(const vesk_cbor_value* v, const uint8_t* p) {
  if (!p || p < v->buf || p >= end_of(v)) return 0;
  return cs::scan_item(p, static_cast<size_t>(end_of(v) - p), VESK_CBOR_READER_MAX_NESTING, nullptr);
}

vesk_cbor_value at(const vesk_cbor_value* from, const uint8_t* p) {
  vesk_cbor_value v{};
  v.buf = from->buf;
  v.len = from->len;
  v.ptr = p;
  return v;
}

// Calls fn(chunk, length) for each piece of a definite or indefinite string of
// the given major type; false when the value is not one.
template <typename Fn>
bool each_chunk(const vesk_cbor_value* v, uint8_t major, Fn fn) {
  if (v->iterator && at_end(v)) return false;
  cs::Head h;
  if (!head_at(v, v->ptr, h) || h.major != major) return false;
  const uint8_t* p = v->ptr + h.size;
  if (!h.indefinite) {
    if (h.arg > static_cast<uint64_t>(end_of(v) - p)) return false;
    fn(p, static_cast<size_t>(h.arg));
    return true;
  }
  for (;;) {
    if (p >= end_of(v)) return false;
    if (*p == cs::kBreak) return true;
    cs::Head c;
    if (!head_at(v, p, c) || c.major != major || c.indefinite) return false;
    p += c.size;
    if (c.arg > static_cast<uint64_t>(end_of(v) - p)) return false;
    fn(p, static_cast<size_t>(c.arg));
    p += c.arg;
  }
}

// A text's chunks are checked one by one: a character may not be split between two.
template <typename Byte>
int copy_string(const vesk_cbor_value* v, uint8_t major, Byte* buf, size_t size, size_t* len_out) {
  size_t total = 0;
  bool fits = true;
  bool utf8 = true;
  bool ok = each_chunk(v, major, [&](const uint8_t* p, size_t n) {
    if (!fits || !utf8) return;
    if (major == cs::kTextString && !cs::valid_utf8(p, n)) {
      utf8 = false;
      return;
    }
    if (n > size - total) {
      fits = false;
      return;
    }
    if (n) std::memcpy(buf + total, p, n);
    total += n;
  });
  if (!ok || !fits || !utf8 || (total && !buf)) {
    // What was copied before the refusal must not pass for the text.
    if (major == cs::kTextString && buf && size) buf[0] = 0;
    return -1;
  }
  if (buf && total < size) buf[total] = 0;
  if (len_out) *len_out = total;
  return 0;
}

bool text_equals(const vesk_cbor_value* key, const char* text, size_t text_len) {
  size_t matched = 0;
  bool equal = true;
  bool ok = each_chunk(key, cs::kTextString, [&](const uint8_t* p, size_t n) {
    if (!equal || n > text_len - matched || std::memcmp(p, text + matched, n) != 0) {
      equal = false;
      return;
    }
    matched += n;
  });
  return ok && equal && matched == text_len;
}

int find_in_map(const vesk_cbor_value* map, const char* key, size_t key_len, vesk_cbor_value* out) {
  if (map->iterator && at_end(map)) return -1;
  cs::Head h;
  if (!head_at(map, map->ptr, h) || h.major != cs::kMap) return -1;
  const uint8_t* p = map->ptr + h.size;
  for (uint64_t i = 0; h.indefinite || i < h.arg; ++i) {
    if (p >= end_of(map) || *p == cs::kBreak) return -1;
    vesk_cbor_value k = at(map, p);
    size_t ks = item_size(map, p);
    if (!ks) return -1;
    const uint8_t* value = p + ks;
    size_t vs = item_size(map, value);
    if (!vs) return -1;
    if (text_equals(&k, key, key_len)) {
      *out = at(map, value);
      return 0;
    }
    p = value + vs;
  }
  return -1;
}

int enter(const vesk_cbor_value* v, vesk_cbor_value* it) {
  if (v->iterator && at_end(v)) return -1;
  cs::Head h;
  if (!head_at(v, v->ptr, h) || h.major != cs::kArray) return -1;
  *it = at(v, v->ptr + h.size);
  it->iterator = 1;
  it->indefinite = h.indefinite;
  it->remaining = h.indefinite ? 0 : h.arg;
  return 0;
}

int advance(vesk_cbor_value* it) {
  if (!it->iterator || at_end(it)) return -1;
  size_t n = item_size(it, it->ptr);
  if (!n) return -1;
  it->ptr += n;
  if (!it->indefinite) --it->remaining;
  return 0;
}

// Parses the buffer into the reader: the whole first item must be well formed.
int parse(vesk_cbor_value* reader, const uint8_t* buf, size_t len) {
  std::memset(reader, 0, sizeof *reader);
  reader->buf = buf;
  reader->len = buf ? len : 0;
  reader->ptr = buf;
  if (!buf || vesk_cbor_item_length(buf, len) == 0) {
    reader->error = -1;
    return -1;
  }
  return 0;
}

}  // namespace

size_t vesk_cbor_item_length(const uint8_t* buf, size_t size) {
  if (!buf) return 0;
  return cs::scan_item(buf, size, VESK_CBOR_READER_MAX_NESTING, nullptr);
}

int vesk_cbor_reader_init(vesk_cbor_value* reader, const uint8_t* buf, size_t len) {
  if (parse(reader, buf, len) < 0) return -1;
  int t = vesk_cbor_value_type(reader);
  if (t != VESK_CBOR_TYPE_MAP && t != VESK_CBOR_TYPE_ARRAY) {
    reader->error = -1;
    return -1;
  }
  return 0;
}

int vesk_cbor_value_type(const vesk_cbor_value* v) {
  if (!v || (v->iterator && at_end(v))) return VESK_CBOR_TYPE_INVALID;
  cs::Head h;
  if (!head_at(v, v->ptr, h)) return VESK_CBOR_TYPE_INVALID;
  switch (h.major) {
    case cs::kUnsigned:
    case cs::kNegative: return VESK_CBOR_TYPE_INTEGER;
    case cs::kByteString: return VESK_CBOR_TYPE_BYTES;
    case cs::kTextString: return VESK_CBOR_TYPE_TEXT;
    case cs::kArray: return VESK_CBOR_TYPE_ARRAY;
    case cs::kMap: return VESK_CBOR_TYPE_MAP;
    case cs::kTag: return VESK_CBOR_TYPE_TAG;
    default: break;
  }
  switch (*v->ptr) {
    case 0xf4:
    case 0xf5: return VESK_CBOR_TYPE_BOOLEAN;
    case 0xf6: return VESK_CBOR_TYPE_NULL;
    case 0xf7: return VESK_CBOR_TYPE_UNDEFINED;
    case 0xf9: return VESK_CBOR_TYPE_HALF_FLOAT;
    case 0xfa: return VESK_CBOR_TYPE_FLOAT;
    case 0xfb: return VESK_CBOR_TYPE_DOUBLE;
    case 0xff: return VESK_CBOR_TYPE_INVALID;
    default: return VESK_CBOR_TYPE_SIMPLE;
  }
}

int vesk_cbor_get_path(vesk_cbor_value* reader, const uint8_t* buf, size_t len, const char* path,
                       vesk_cbor_value* out) {
  if (vesk_cbor_reader_init(reader, buf, len) < 0) return -1;
  if (!path) return -1;
  size_t path_len = strnlen(path, VESK_CBOR_MAX_PATH + 1);
  if (path_len > VESK_CBOR_MAX_PATH) return -1;
  vesk_cbor_value cur = at(reader, buf);
  if (path_len == 0) {
    *out = cur;
    return 0;
  }
  const char* part = path;
  for (;;) {
    const char* dot = static_cast<const char*>(std::memchr(part, '.', path_len - (part - path)));
    size_t part_len = dot ? static_cast<size_t>(dot - part) : path_len - (part - path);
    int t = vesk_cbor_value_type(&cur);
    vesk_cbor_value next;
    if (t == VESK_CBOR_TYPE_MAP) {
      if (find_in_map(&cur, part, part_len, &next) < 0) return -1;
    } else if (t == VESK_CBOR_TYPE_ARRAY) {
      if (part_len == 0) return -1;
      uint64_t index = 0;
      for (size_t i = 0; i < part_len; ++i) {
        if (part[i] < '0' || part[i] > '9') return -1;
        if (index > (UINT64_MAX - 9) / 10) return -1;  // far past any array's end
        index = index * 10 + static_cast<uint64_t>(part[i] - '0');
      }
      vesk_cbor_value it;
      if (enter(&cur, &it) < 0) return -1;
      for (uint64_t i = 0; i < index; ++i)
        if (advance(&it) < 0) return -1;
      if (at_end(&it)) return -1;
      next = at(&it, it.ptr);
    } else {
      return -1;
    }
    cur = next;
    if (!dot) break;
    part = dot + 1;
  }
  *out = cur;
  return 0;
}

int vesk_cbor_get_text(const vesk_cbor_value* v, char* buf, size_t size, size_t* len_out) {
  if (!v) return -1;
  return copy_string(v, cs::kTextString, buf, size, len_out);
}

bool vesk_cbor_text_is_utf8(const vesk_cbor_value* v) {
  if (!v) return false;
  bool utf8 = true;
  bool ok = each_chunk(v, cs::kTextString, [&](const uint8_t* p, size_t n) { utf8 = utf8 && cs::valid_utf8(p, n); });
  return ok && utf8;
}

int vesk_cbor_get_bytes(const vesk_cbor_value* v, uint8_t* buf, size_t size, size_t* len_out) {
  if (!v) return -1;
  return copy_string(v, cs::kByteString, buf, size, len_out);
}

int vesk_cbor_get_int64(const vesk_cbor_value* v, int64_t* out) {
  if (!v || (v->iterator && at_end(v))) return -1;
  cs::Head h;
  if (!head_at(v, v->ptr, h)) return -1;
  // Beyond the signed 64-bit range the value wraps, as two's complement does.
  if (h.major == cs::kUnsigned)
    *out = static_cast<int64_t>(h.arg);
  else if (h.major == cs::kNegative)
    *out = static_cast<int64_t>(~h.arg);
  else
    return -1;
  return 0;
}

int vesk_cbor_get_int(const vesk_cbor_value* v, int32_t* out) {
  int64_t wide;
  if (vesk_cbor_get_int64(v, &wide) < 0) return -1;
  *out = static_cast<int32_t>(wide);
  return 0;
}

int vesk_cbor_get_bool(const vesk_cbor_value* v, bool* out) {
  if (vesk_cbor_value_type(v) != VESK_CBOR_TYPE_BOOLEAN) return -1;
  *out = *v->ptr == 0xf5;
  return 0;
}

int vesk_cbor_enter_array(const vesk_cbor_value* v, vesk_cbor_value* it) {
  if (!v || !it) return -1;
  return enter(v, it);
}

int vesk_cbor_get_array_index(vesk_cbor_value* reader, const uint8_t* buf, size_t len, size_t index,
                              vesk_cbor_value* out) {
  if (parse(reader, buf, len) < 0) return -1;
  int t = vesk_cbor_value_type(reader);
  if (t == VESK_CBOR_TYPE_MAP) return -1;
  if (t != VESK_CBOR_TYPE_ARRAY) {
    reader->error = -1;
    return -1;
  }
  vesk_cbor_value it;
  if (enter(reader, &it) < 0) return -1;
  for (size_t i = 0; i < index; ++i)
    if (advance(&it) < 0) return -1;
  if (at_end(&it)) return -1;
  *out = at(&it, it.ptr);
  return 0;
}

int vesk_cbor_next(vesk_cbor_value* it) {
  if (!it) return -1;
  return advance(it);
}

bool vesk_cbor_at_end(const vesk_cbor_value* it) { return !it || at_end(it); }

int vesk_cbor_map_find(const vesk_cbor_value* map, const char* key, vesk_cbor_value* out) {
  if (!map || !key || !out) return -1;
  return find_in_map(map, key, std::strlen(key), out);
}

int vesk_cbor_get_bytes_length(const vesk_cbor_value* v, size_t* len_out) {
  if (!v || (v->iterator && at_end(v))) return -1;
  cs::Head h;
  if (!head_at(v, v->ptr, h) || h.major != cs::kByteString || h.indefinite) return -1;
  if (len_out) *len_out = static_cast<size_t>(h.arg);
  return 0;
}

const uint8_t* vesk_cbor_get_bytes_ptr(const vesk_cbor_value* v, size_t* len_out) {
  if (!v || (v->iterator && at_end(v))) return nullptr;
  cs::Head h;
  if (!head_at(v, v->ptr, h) || h.major != cs::kByteString || h.indefinite) return nullptr;
  if (h.arg > static_cast<uint64_t>(end_of(v) - v->ptr - h.size)) return nullptr;
  if (len_out) *len_out = static_cast<size_t>(h.arg);
  return v->ptr + h.size;
}
