// Frame reader and writers over a stream socket (or any descriptor), the preface, the
// app stream's FrameSink and the handshake's field getters.
#include "sdk/frames.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "sdk/cbor_util.h"

namespace vesk::sdk {

namespace {

// Reads exactly len bytes; a closed peer at any byte is "failed to fill whole buffer".
std::expected<void, SdkError> read_exact(int fd, uint8_t* buf, size_t len) {
  while (len > 0) {
    const ssize_t n = ::read(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SdkError::io_errno(errno));
    }
    if (n == 0) return std::unexpected(SdkError::io("failed to fill whole buffer"));
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

// Writes every byte of the pieces in order, repeating partial writes. Sockets are
// written without SIGPIPE, so a core that went away is an error, not the end of the
// process; other descriptors (stdio) are written plainly.
std::expected<void, SdkError> write_all(int fd, iovec* iov, int count) {
  bool plain = false;
  while (count > 0) {
    ssize_t n;
    if (!plain) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(count);
      n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        plain = true;
        continue;
      }
    } else {
      n = ::writev(fd, iov, count);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SdkError::io_errno(errno));
    }
    if (n == 0) return std::unexpected(SdkError::io("failed to write whole buffer"));
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return {};
}

// Strings of at least this many bytes go to the socket from where the value holds
// them instead of through a copy of the whole frame.
constexpr size_t kBorrowedFrom = 16 * 1024;

// Writes one value as a Frame: the header and the encoded body in pieces, with one
// gathering write for up to IOV_MAX pieces at a time.
std::expected<void, SdkError> write_value_frame(int fd, const CborValue& value, std::mutex* lock) {
  // Each writing thread keeps its buffers for its next frame, unless they grew large.
  thread_local Bytes small;
  thread_local std::vector<std::span<const uint8_t>> pieces;
  thread_local std::vector<iovec> iov;
  struct Release {
    ~Release() {
      small.clear();
      pieces.clear();
      iov.clear();
      if (small.capacity() > kBorrowedFrom * 4) Bytes().swap(small);
    }
  } release;
  const size_t body = encode_value_pieces(value, kBorrowedFrom, small, pieces);
  if (body > std::numeric_limits<uint32_t>::max())
    return std::unexpected(SdkError::cbor_encode("value of " + std::to_string(body) + " bytes does not fit a frame"));
  const auto len = static_cast<uint32_t>(body);
  uint8_t header[kFrameHeaderSize] = {kFrameVersion, static_cast<uint8_t>(len >> 24),
                                      static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
                                      static_cast<uint8_t>(len)};
  iov.push_back({header, sizeof header});
  for (const auto& p : pieces) iov.push_back({const_cast<uint8_t*>(p.data()), p.size()});
  // Encoded before locking: only the writes need the lock.
  std::unique_lock<std::mutex> held;
  if (lock != nullptr) held = std::unique_lock(*lock);
  for (size_t at = 0; at < iov.size();) {
    const int count = static_cast<int>(std::min<size_t>(iov.size() - at, IOV_MAX));
    if (auto r = write_all(fd, iov.data() + at, count); !r) return r;
    at += static_cast<size_t>(count);
  }
  return {};
}

std::string missing_field_text(std::string_view key, size_t size) {
  return "`" + std::string(key) + "` missing or not " + std::to_string(size) + " bytes";
}

template <size_t N>
std::expected<std::array<uint8_t, N>, SdkError> get_fixed_bytes(const CborValue& message, std::string_view key) {
  const CborValue* v = message.is_map() ? first_entry(message, key) : nullptr;
  const Bytes* b = v ? v->as_bytes() : nullptr;
  if (!b || b->size() != N) return std::unexpected(SdkError::handshake_failed(missing_field_text(key, N)));
  std::array<uint8_t, N> out;
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

}  // namespace

std::expected<void, SdkError> write_preface(int fd) {
  uint8_t preface[kAppPreface.size()];
  std::copy(kAppPreface.begin(), kAppPreface.end(), preface);
  iovec iov{preface, sizeof preface};
  return write_all(fd, &iov, 1);
}

std::expected<CborValue, SdkError> decode_frame_body(std::span<const uint8_t> body) {
  CborDecodeOptions options;
  options.max_depth = kMaxCborNesting;
  options.allow_trailing = true;  // the first value counts; the length says where the next frame starts
  auto value = decode_cbor(body, options);
  if (!value) return std::unexpected(SdkError::cbor_decode(value.error().text()));
  return std::move(*value);
}

std::expected<CborValue, SdkError> read_frame(int fd) {
  uint8_t header[kFrameHeaderSize];
  if (auto r = read_exact(fd, header, sizeof header); !r) return std::unexpected(std::move(r.error()));
  if (header[0] != kFrameVersion) return std::unexpected(SdkError::unexpected_frame_version(header[0]));
  const uint32_t len = (uint32_t{header[1]} << 24) | (uint32_t{header[2]} << 16) |
                       (uint32_t{header[3]} << 8) | uint32_t{header[4]};
  if (len > kMaxFrameBody) return std::unexpected(SdkError::frame_too_large(len));
  Bytes body(len);
  if (auto r = read_exact(fd, body.data(), len); !r) return std::unexpected(std::move(r.error()));
  return decode_frame_body(body);
}

std::expected<Bytes, SdkError> encode_frame(const CborValue& value) {
  Bytes frame(kFrameHeaderSize);
  encode_value_into(value, frame);
  const size_t body = frame.size() - kFrameHeaderSize;
  if (body > std::numeric_limits<uint32_t>::max())
    return std::unexpected(SdkError::cbor_encode("value of " + std::to_string(body) + " bytes does not fit a frame"));
  frame[0] = kFrameVersion;
  frame[1] = static_cast<uint8_t>(body >> 24);
  frame[2] = static_cast<uint8_t>(body >> 16);
  frame[3] = static_cast<uint8_t>(body >> 8);
  frame[4] = static_cast<uint8_t>(body);
  return frame;
}

std::expected<void, SdkError> write_frame(int fd, const CborValue& value) {
  return write_value_frame(fd, value, nullptr);
}

std::expected<void, SdkError> write_frame_locked(FrameWriter& writer, const CborValue& value) {
  return write_value_frame(writer.fd, value, &writer.mutex);
}

FrameSink make_frame_sink(FrameSinkFn fn) { return std::make_shared<const FrameSinkFn>(std::move(fn)); }

FrameSink frame_sink_for(std::shared_ptr<FrameWriter> writer) {
  return make_frame_sink([writer = std::move(writer)](const CborValue& value) {
    return write_frame_locked(*writer, value);
  });
}

std::expected<std::array<uint8_t, 32>, SdkError> get_bytes32_field(const CborValue& message,
                                                                   std::string_view key) {
  return get_fixed_bytes<32>(message, key);
}

std::expected<std::array<uint8_t, 64>, SdkError> get_sig_field(const CborValue& message) {
  return get_fixed_bytes<64>(message, "sig");
}

}  // namespace vesk::sdk
