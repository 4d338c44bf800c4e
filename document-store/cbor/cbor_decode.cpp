// The strict decoder: one data item from the start of a byte string into a
// CborValue. Every length is checked against the input before anything is
// allocated, nesting is bounded, and every failure is a Decode error naming the
// offset where reading stopped.
#include <string>

#include "document-store/cbor/cbor.h"
#include "document-store/cbor/cbor_stream.h"

namespace vesk {

namespace cs = cbor_stream;

namespace {

class Decoder {
 public:
  Decoder(std::span<const uint8_t> in, std::size_t max_depth)
      : p_(in.data()), n_(in.size()), max_depth_(max_depth) {}

  std::size_t pos() const { return pos_; }
  const std::string& error() const { return error_; }

  bool item(CborValue& out, std::size_t depth) {
    cs::Head h;
    std::size_t at = pos_;
    if (!head(h)) return false;
    switch (h.major) {
      case cs::kUnsigned: out = CborValue::integer(static_cast<__int128>(h.arg)); return true;
      case cs::kNegative: out = CborValue::integer(-1 - static_cast<__int128>(h.arg)); return true;
      case cs::kByteString: {
        Bytes b;
        if (!string_content(h, b)) return false;
        out = CborValue::bytes(std::move(b));
        return true;
      }
      case cs::kTextString: {
        Bytes b;
        if (!string_content(h, b)) return false;
        if (!cs::valid_utf8(b.data(), b.size())) return fail_at(at, "invalid UTF-8 in text string");
        out = CborValue::text(std::string(b.begin(), b.end()));
        return true;
      }
      case cs::kArray: {
        if (!enter(depth, at)) return false;
        CborValue::Array a;
        if (h.indefinite) {
          while (!at_break()) {
            if (!more()) return false;
            a.emplace_back();
            if (!item(a.back(), depth + 1)) return false;
          }
          ++pos_;
        } else {
          if (h.arg > n_ - pos_) return fail_at(pos_, "unexpected end of input");
          a.resize(static_cast<std::size_t>(h.arg));
          for (auto& e : a)
            if (!item(e, depth + 1)) return false;
        }
        out = CborValue::array(std::move(a));
        return true;
      }
      case cs::kMap: {
        if (!enter(depth, at)) return false;
        CborValue::Map m;
        if (h.indefinite) {
          while (!at_break()) {
            if (!more()) return false;
            m.emplace_back();
            if (!item(m.back().first, depth + 1)) return false;
            if (at_break()) return fail_at(pos_, "map ends between a key and its value");
            if (!more() || !item(m.back().second, depth + 1)) return false;
          }
          ++pos_;
        } else {
          if (h.arg > (n_ - pos_) / 2) return fail_at(pos_, "unexpected end of input");
          m.resize(static_cast<std::size_t>(h.arg));
          for (auto& [k, v] : m)
            if (!item(k, depth + 1) || !item(v, depth + 1)) return false;
        }
        out = CborValue::map(std::move(m));
        return true;
      }
      case cs::kTag: {
        if (!enter(depth, at)) return false;
        CborValue content;
        if (!item(content, depth + 1)) return false;
        out = CborValue::tag(h.arg, std::move(content));
        return true;
      }
      default:
        switch (h.info) {
          case 20: out = CborValue::boolean(false); return true;
          case 21: out = CborValue::boolean(true); return true;
          case 22: out = CborValue::null(); return true;
          case 23: return fail_at(at, "undefined has no value kind");
          case 25: out = CborValue::floating(cs::half_to_double(static_cast<uint16_t>(h.arg))); return true;
          case 26: out = CborValue::floating(cs::single_to_double(static_cast<uint32_t>(h.arg))); return true;
          case 27: out = CborValue::floating(std::bit_cast<double>(h.arg)); return true;
          case 31: return fail_at(at, "unexpected break");
          default: return fail_at(at, "simple value " + std::to_string(h.arg) + " has no value kind");
        }
    }
  }

 private:
  bool fail_at(std::size_t at, std::string what) {
    if (error_.empty()) error_ = std::move(what) + " at offset " + std::to_string(at);
    return false;
  }

  bool more() {
    if (pos_ >= n_) return fail_at(pos_, "unexpected end of input");
    return true;
  }

  bool at_break() const { return pos_ < n_ && p_[pos_] == cs::kBreak; }

  bool head(cs::Head& h) {
    switch (cs::read_head(p_ + pos_, n_ - pos_, h)) {
      case cs::HeadStatus::Ok: pos_ += h.size; return true;
      case cs::HeadStatus::Truncated: return fail_at(pos_, "unexpected end of input");
      case cs::HeadStatus::Invalid: return fail_at(pos_, "malformed initial byte");
    }
    return false;
  }

  bool enter(std::size_t depth, std::size_t at) {
    if (depth + 1 > max_depth_)
      return fail_at(at, "nesting deeper than " + std::to_string(max_depth_) + " levels");
    return true;
  }

  bool take(uint64_t len, Bytes& out) {
    if (len > n_ - pos_) return fail_at(pos_, "unexpected end of input");
    out.insert(out.end(), p_ + pos_, p_ + pos_ + len);
    pos_ += static_cast<std::size_t>(len);
    return true;
  }

  // The bytes of a definite string, or of every chunk of an indefinite one.
  bool string_content(const cs::Head& h, Bytes& out) {
    if (!h.indefinite) return take(h.arg, out);
    for (;;) {
      if (!more()) return false;
      if (at_break()) {
        ++pos_;
        return true;
      }
      std::size_t at = pos_;
      cs::Head c;
      if (!head(c)) return false;
      if (c.major != h.major || c.indefinite) return fail_at(at, "invalid chunk in indefinite-length string");
      if (!take(c.arg, out)) return false;
    }
  }

  const uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
  std::string error_;
};

}  // namespace

std::expected<CborValue, CborError> decode_cbor_prefix(std::span<const uint8_t> bytes, std::size_t& used,
                                                       CborDecodeOptions options) {
  used = 0;
  if (bytes.empty()) return std::unexpected(CborError::decode("empty input"));
  Decoder d(bytes, options.max_depth);
  CborValue v;
  if (!d.item(v, 0)) return std::unexpected(CborError::decode(d.error()));
  if (!options.allow_trailing && d.pos() != bytes.size())
    return std::unexpected(
        CborError::decode("trailing bytes after the item at offset " + std::to_string(d.pos())));
  used = d.pos();
  return v;
}

std::expected<CborValue, CborError> decode_cbor(std::span<const uint8_t> bytes, CborDecodeOptions options) {
  std::size_t used;
  return decode_cbor_prefix(bytes, used, options);
}

}  // namespace vesk
