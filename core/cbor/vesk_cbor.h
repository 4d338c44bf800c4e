// The core's CBOR layer: a writer with its own stack of open containers and an
// error latch, so a message is built with flat keyed calls and checked once at
// the end; and a reader that fetches values by dotted paths ("data.rsid",
// "hosts.0.transports.0"). Callers own every buffer; nothing is allocated. The
// byte-level work is the project's codec (document-store/cbor/cbor_stream.h).
#pragma once

#include <cstddef>
#include <cstdint>

// Value type codes.
enum {
  VESK_CBOR_TYPE_INTEGER = 0x00,  // both signs
  VESK_CBOR_TYPE_BYTES = 0x40,
  VESK_CBOR_TYPE_TEXT = 0x60,
  VESK_CBOR_TYPE_ARRAY = 0x80,
  VESK_CBOR_TYPE_MAP = 0xA0,
  VESK_CBOR_TYPE_TAG = 0xC0,
  VESK_CBOR_TYPE_SIMPLE = 0xE0,
  VESK_CBOR_TYPE_BOOLEAN = 0xF5,
  VESK_CBOR_TYPE_NULL = 0xF6,
  VESK_CBOR_TYPE_UNDEFINED = 0xF7,
  VESK_CBOR_TYPE_HALF_FLOAT = 0xF9,
  VESK_CBOR_TYPE_FLOAT = 0xFA,
  VESK_CBOR_TYPE_DOUBLE = 0xFB,
  VESK_CBOR_TYPE_INVALID = 0xFF,  // also: not found
};

#define VESK_CBOR_WRITER_LEVELS 16
#define VESK_CBOR_MAX_PATH 255
// Containers and tags a reader accepts inside one item.
#define VESK_CBOR_READER_MAX_NESTING 1024

typedef struct vesk_cbor_writer {
  uint8_t* buf;       // buffer start (the root)
  size_t capacity;
  size_t len;         // bytes written
  uint8_t is_array[VESK_CBOR_WRITER_LEVELS];  // per open level: array, else map
  int depth;          // innermost open level, -1 when none is open
  int error;          // the latch: 0 or -1
  int top_written;    // a top-level value or container was started
} vesk_cbor_writer;

// A value inside a caller's buffer, or an iterator over an array's elements.
typedef struct vesk_cbor_value {
  const uint8_t* buf;   // the buffer the value lives in
  size_t len;
  const uint8_t* ptr;   // the item (for an iterator: the current element)
  uint64_t remaining;   // iterator over a definite array: elements left
  uint8_t iterator;     // 1 for an iterator
  uint8_t indefinite;   // iterator over an indefinite array: ends at the break
  int error;            // the reader's latch: 0 or -1
} vesk_cbor_value;

// Writer: 0 on success, -1 on failure; once the latch is set every call fails.
int vesk_cbor_writer_init_map(vesk_cbor_writer* w, uint8_t* buf, size_t capacity);
int vesk_cbor_writer_init(vesk_cbor_writer* w, uint8_t* buf, size_t capacity);
int vesk_cbor_put_text(vesk_cbor_writer* w, const char* key, const char* text);
int vesk_cbor_put_bytes(vesk_cbor_writer* w, const char* key, const uint8_t* bytes, size_t len);
int vesk_cbor_put_int(vesk_cbor_writer* w, const char* key, int32_t value);
int vesk_cbor_put_int64(vesk_cbor_writer* w, const char* key, int64_t value);
int vesk_cbor_put_bool(vesk_cbor_writer* w, const char* key, bool value);
int vesk_cbor_put_raw(vesk_cbor_writer* w, const char* key, const uint8_t* item, size_t len);
int vesk_cbor_put_map(vesk_cbor_writer* w, const char* key);
int vesk_cbor_put_array(vesk_cbor_writer* w, const char* key);
int vesk_cbor_writer_open_map_element(vesk_cbor_writer* w);
int vesk_cbor_writer_close(vesk_cbor_writer* w);
int vesk_cbor_put_key(vesk_cbor_writer* w, const char* text);
int vesk_cbor_add_bytes(vesk_cbor_writer* w, const uint8_t* bytes, size_t len);
int vesk_cbor_add_raw(vesk_cbor_writer* w, const uint8_t* item, size_t len);
int vesk_cbor_writer_bool(vesk_cbor_writer* w, bool value);
int vesk_cbor_writer_text(vesk_cbor_writer* w, const char* text);
int vesk_cbor_writer_null(vesk_cbor_writer* w);
int vesk_cbor_writer_array(vesk_cbor_writer* w);
int vesk_cbor_writer_map(vesk_cbor_writer* w);
// Closes everything still open; the encoded length, or 0 when the latch is set.
size_t vesk_cbor_writer_finish(vesk_cbor_writer* w);
uint8_t* vesk_cbor_writer_buffer(vesk_cbor_writer* w);

// Reader.
int vesk_cbor_reader_init(vesk_cbor_value* reader, const uint8_t* buf, size_t len);
int vesk_cbor_get_path(vesk_cbor_value* reader, const uint8_t* buf, size_t len, const char* path,
                       vesk_cbor_value* out);
int vesk_cbor_value_type(const vesk_cbor_value* v);
// Copies: the value must fit in size; a NUL follows when room is left; *len_out
// is the value's length without the NUL. A text must also be UTF-8; when a text is
// refused (-1), buf holds an empty string if it has room for one.
int vesk_cbor_get_text(const vesk_cbor_value* v, char* buf, size_t size, size_t* len_out);
// Whether v is a text string whose bytes are UTF-8, whatever its length.
bool vesk_cbor_text_is_utf8(const vesk_cbor_value* v);
int vesk_cbor_get_bytes(const vesk_cbor_value* v, uint8_t* buf, size_t size, size_t* len_out);
int vesk_cbor_get_int(const vesk_cbor_value* v, int32_t* out);
int vesk_cbor_get_int64(const vesk_cbor_value* v, int64_t* out);
int vesk_cbor_get_bool(const vesk_cbor_value* v, bool* out);
int vesk_cbor_enter_array(const vesk_cbor_value* v, vesk_cbor_value* it);
int vesk_cbor_get_array_index(vesk_cbor_value* reader, const uint8_t* buf, size_t len, size_t index,
                              vesk_cbor_value* out);
int vesk_cbor_next(vesk_cbor_value* it);
bool vesk_cbor_at_end(const vesk_cbor_value* it);
int vesk_cbor_map_find(const vesk_cbor_value* map, const char* key, vesk_cbor_value* out);
int vesk_cbor_get_bytes_length(const vesk_cbor_value* v, size_t* len_out);
const uint8_t* vesk_cbor_get_bytes_ptr(const vesk_cbor_value* v, size_t* len_out);
// Length of the first complete, well-formed item in buf; 0 when there is none.
size_t vesk_cbor_item_length(const uint8_t* buf, size_t size);
