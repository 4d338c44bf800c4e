// Messages of the app link's errors and the shared small helpers.
#include "sdk/sdk_error.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace vesk::sdk {

SdkError SdkError::io_errno(int err) {
  SdkError e(SdkErrorKind::Io);
  e.os_code_ = err;
  e.text_ = platform::error_text(err) + " (os error " + std::to_string(err) + ")";
  return e;
}

SdkError SdkError::io(std::string text) {
  SdkError e(SdkErrorKind::Io);
  e.text_ = std::move(text);
  return e;
}

SdkError SdkError::cbor_encode(std::string description) {
  SdkError e(SdkErrorKind::CborEncode);
  e.text_ = std::move(description);
  return e;
}

SdkError SdkError::cbor_decode(std::string description) {
  SdkError e(SdkErrorKind::CborDecode);
  e.text_ = std::move(description);
  return e;
}

SdkError SdkError::unexpected_frame_version(uint8_t version) {
  SdkError e(SdkErrorKind::UnexpectedFrameVersion);
  e.code_ = version;
  return e;
}

SdkError SdkError::frame_too_large(uint32_t length) {
  SdkError e(SdkErrorKind::FrameTooLarge);
  e.code_ = length;
  return e;
}

SdkError SdkError::rpc(int64_t code, std::string msg) {
  SdkError e(SdkErrorKind::Rpc);
  e.code_ = code;
  e.text_ = std::move(msg);
  return e;
}

SdkError SdkError::no_data() { return SdkError(SdkErrorKind::NoData); }

SdkError SdkError::decode(std::string text) {
  SdkError e(SdkErrorKind::Decode);
  e.text_ = std::move(text);
  return e;
}

SdkError SdkError::timeout(std::chrono::milliseconds after) {
  SdkError e(SdkErrorKind::Timeout);
  e.code_ = after.count();
  return e;
}

SdkError SdkError::disconnected() { return SdkError(SdkErrorKind::Disconnected); }

SdkError SdkError::handshake_failed(std::string text) {
  SdkError e(SdkErrorKind::HandshakeFailed);
  e.text_ = std::move(text);
  return e;
}

SdkError SdkError::refused(std::string cause) {
  SdkError e(SdkErrorKind::Refused);
  e.text_ = std::move(cause);
  return e;
}

SdkError SdkError::host_key_changed(std::string pinned, std::string now) {
  SdkError e(SdkErrorKind::HostKeyChanged);
  e.text_ = std::move(pinned);
  e.text2_ = std::move(now);
  return e;
}

SdkError SdkError::credential_error(std::string text) {
  SdkError e(SdkErrorKind::CredentialError);
  e.text_ = std::move(text);
  return e;
}

std::string SdkError::message() const {
  switch (kind_) {
    case SdkErrorKind::Io: return "io: " + text_;
    case SdkErrorKind::CborEncode: return "cbor encode: " + text_;
    case SdkErrorKind::CborDecode: return "cbor decode: " + text_;
    case SdkErrorKind::UnexpectedFrameVersion: {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(frame_version()));
      return std::string("unexpected frame version 0x") + hex;
    }
    case SdkErrorKind::FrameTooLarge:
      return "frame too large (" + std::to_string(frame_length()) + " bytes)";
    case SdkErrorKind::Rpc: return "rpc error " + std::to_string(code_) + ": " + text_;
    case SdkErrorKind::NoData: return "rpc returned no data";
    case SdkErrorKind::Decode: return "decode: " + text_;
    case SdkErrorKind::Timeout: return "request timed out after " + duration_short(duration());
    case SdkErrorKind::Disconnected: return "disconnected from vesk-core";
    case SdkErrorKind::HandshakeFailed: return "handshake with vesk-core failed: " + text_;
    case SdkErrorKind::Refused: return "vesk-core refused this app: " + text_;
    case SdkErrorKind::HostKeyChanged:
      return "vesk-core's host key changed (pinned " + text_ + "\u2026, now " + text2_ +
             "\u2026); if Vesk was reset or replaced on purpose, forget the pinned core and reconnect";
    case SdkErrorKind::CredentialError: return "app credential: " + text_;
  }
  return "unknown error";
}

std::string duration_short(std::chrono::milliseconds d) {
  const int64_t ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000 && ms > -1000) return std::to_string(ms) + "ms";
  std::string frac = std::to_string(ms % 1000 < 0 ? -(ms % 1000) : ms % 1000);
  frac.insert(0, 3 - frac.size(), '0');
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::string key_prefix_hex(std::span<const uint8_t> key) {
  return hex_lower(key.first(key.size() < 4 ? key.size() : 4));
}

std::string FileWriteError::message() const { return path + ": " + platform::error_text(os_code); }

std::string atomic_temp_path(const std::string& target) {
  const size_t slash = target.rfind('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = target.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot <= name_start) return target + ".tmp";
  return target.substr(0, dot) + ".tmp";
}

std::expected<void, FileWriteError> write_file_atomic(const std::string& target,
                                                      std::span<const uint8_t> bytes) {
  const std::string tmp = atomic_temp_path(target);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // A link left where the temporary file goes is never written through: it goes.
  if (fd < 0 && errno == ELOOP && ::unlink(tmp.c_str()) == 0)
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(FileWriteError{tmp, errno});
  // A temporary file left by an earlier run keeps its mode on reuse: narrowed here.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(FileWriteError{tmp, err});
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(FileWriteError{tmp, err});
    }
    done += static_cast<size_t>(n);
  }
  // The credential and the pin must not turn up empty after a crash right after the rename.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(FileWriteError{tmp, err});
  }
  if (::close(fd) != 0) return std::unexpected(FileWriteError{tmp, errno});
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(FileWriteError{target, errno});
  return {};
}

}  // namespace vesk::sdk
