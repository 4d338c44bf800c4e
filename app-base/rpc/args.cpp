// The positional argument readers of method handlers.
#include "app-base/rpc/rpc.h"

namespace vesk::app_base {

namespace {

// A handler turns its args value into a span with arg_list, then reads each position with the
// reader for the kind it expects. The readers share element for the bounds check and at for the
// position text, so index 2 named "key" reads "2 (key)" in every failure. Results are copies,
// independent of the request.
std::string at(size_t index, std::string_view name) {
  return std::to_string(index) + " (" + std::string(name) + ")";
}

std::expected<const CborValue*, std::string> element(std::span<const CborValue> args, size_t index,
                                                     std::string_view name) {
  // With two arguments, index 2 stops here, before args[index] could read past the end.
  if (index >= args.size()) return std::unexpected("missing arg " + at(index, name));
  return &args[index];
}

}  // namespace

// An empty array is accepted; absent elements surface later, in the readers.
ArgList arg_list(const CborValue& args) {
  const CborValue::Array* list = args.as_array();
  if (list == nullptr) return std::unexpected("args must be an array");
  return std::span<const CborValue>(*list);
}

std::expected<std::string, std::string> arg_str(std::span<const CborValue> args, size_t index, std::string_view name) {
  auto e = element(args, index, name);
  if (!e) return std::unexpected(std::move(e.error()));
  const std::string* text = (*e)->as_text();
  if (!text) return std::unexpected("arg " + at(index, name) + " must be a string");
  return *text;
}

std::expected<Bytes, std::string> arg_bytes(std::span<const CborValue> args, size_t index, std::string_view name) {
  auto e = element(args, index, name);
  if (!e) return std::unexpected(std::move(e.error()));
  const Bytes* bytes = (*e)->as_bytes();
  if (!bytes) return std::unexpected("arg " + at(index, name) + " must be bytes");
  return *bytes;
}

std::expected<int64_t, std::string> arg_i64(std::span<const CborValue> args, size_t index, std::string_view name) {
  auto e = element(args, index, name);
  if (!e) return std::unexpected(std::move(e.error()));
  // Kind is tested before range, so 9223372036854775808 is reported as out of range, not as a
  // non-integer.
  if (!(*e)->is_integer()) return std::unexpected("arg " + at(index, name) + " must be an integer");
  auto v = (*e)->as_i64();
  if (!v) return std::unexpected("arg " + at(index, name) + " out of i64 range");
  return *v;
}

}  // namespace vesk::app_base
