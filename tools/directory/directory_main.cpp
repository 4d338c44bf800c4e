// A small directory relay server for tests, written from the directory protocol the
// dashboard speaks: a web socket over plain TCP, one CBOR request {op, args, id} per
// binary message, one reply {ack|err, data} per request. Entries live in memory.
//
//   "time" []                      the server's clock, milliseconds since 1970
//   "directory.find" [search]      the entries whose uid is search (bytes), whose name
//                                  holds search (text, any case; empty: all), or all
//   "directory.publish" [entry, stamp]
//                                  entry {data, uid, signerId, sign}: data an identity
//                                  document with that uid, signed by the signer it names;
//                                  stamp the CBOR of {uid, timestamp}; answers {id}
//   "directory.unpublish" [uid, entry]
//                                  entry signed by a signer of the published document,
//                                  data exactly {"op": "directory.unpublish", "timestamp"}
//   "directory.remove" [id]        drops the entry with that id
// An entry as found: {id, uid, name, cert (the published entry), timestamp[, meta]}.
//
// Usage: vesk-test-directory [-p port]. It prints "Directory listening on port N", then
// "connected", "closed", "request <op> <id>", "published <id> <name>", "unpublished
// <id>", "refused <op>: <why>", "pong". Commands on standard input, one a line, each
// answered "done <line>": "fault none|silent|close|text|garbage|double|errnodata|badtime"
// (how every later request is answered: not at all, by closing, as a text message (its
// diagnostic form), with
// bytes that are not CBOR, with a second item after the reply, with an err that has no
// data, "time" with a text), "fault delay <ms>", "fault oversized <bytes>" (the reply
// padded to that size), "ping", "drop" (closes every connection without a close
// message). The end of standard input ends the server.
#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <sodium.h>

#include "document-store/cbor/cbor.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using vesk::Bytes;
using vesk::CborValue;

std::mutex g_print;
void say(const std::string& line) {
  std::lock_guard lock(g_print);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Faults, set from standard input, read on the server's one thread.

struct Fault {
  std::string kind = "none";
  long amount = 0;
};
Fault g_fault;

// ---------------------------------------------------------------------------
// Entries.

struct Entry {
  std::string id;
  Bytes uid;
  std::string name;
  CborValue cert;
  CborValue document;
  int64_t timestamp = 0;
  std::optional<CborValue> meta;
};
std::map<std::string, Entry> g_entries;

CborValue map_of(std::initializer_list<std::pair<const char*, CborValue>> entries) {
  CborValue::Map m;
  for (const auto& [k, v] : entries) m.emplace_back(CborValue::text(k), v);
  return CborValue::map(std::move(m));
}

CborValue entry_value(const Entry& e) {
  CborValue v = map_of({{"id", CborValue::text(e.id)},
                        {"uid", CborValue::bytes(e.uid)},
                        {"name", CborValue::text(e.name)},
                        {"cert", e.cert},
                        {"timestamp", CborValue::integer(e.timestamp)}});
  if (e.meta) v.as_map()->emplace_back(CborValue::text("meta"), *e.meta);
  return v;
}

const Bytes* bytes_at(const CborValue& map, const char* key, size_t size = 0) {
  const CborValue* v = map.map_get(key);
  const Bytes* b = v ? v->as_bytes() : nullptr;
  return b && (size == 0 || b->size() == size) ? b : nullptr;
}

std::array<uint8_t, 32> sha256(const Bytes& data) {
  std::array<uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

// The signer's key that signed entry, when it is one of document's signers and the
// signature holds; the text says what failed.
std::optional<std::string> signature_fault(const CborValue& entry, const CborValue& document) {
  const Bytes* data = bytes_at(entry, "data");
  const Bytes* signer_id = bytes_at(entry, "signerId", 32);
  const Bytes* sign = bytes_at(entry, "sign", 64);
  if (!data || !signer_id || !sign) return "entry lacks data, signerId or sign";
  const CborValue* signers = document.map_get("signers");
  if (!signers || !signers->as_array()) return "document has no signers";
  for (const CborValue& s : *signers->as_array()) {
    const Bytes* key = s.is_map() ? bytes_at(s, "pubkey", 32) : nullptr;
    if (!key) continue;
    const auto id = sha256(*key);
    if (!std::equal(id.begin(), id.end(), signer_id->begin())) continue;
    const auto message = sha256(*data);
    if (crypto_sign_verify_detached(sign->data(), message.data(), message.size(), key->data()) != 0)
      return "signature does not verify";
    return std::nullopt;
  }
  return "signer is not the document's";
}

struct Answer {
  bool ok = true;
  CborValue data;
  int64_t code = 0;
  std::string msg;
};
Answer ack(CborValue v) { return Answer{true, std::move(v), 0, {}}; }
Answer refuse(const std::string& op, int64_t code, std::string msg) {
  say("refused " + op + ": " + msg);
  return Answer{false, {}, code, std::move(msg)};
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool name_holds(const std::string& name, const std::string& text) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return lower(name).find(lower(text)) != std::string::npos;
}

Answer publish(const CborValue::Array& args) {
  const std::string op = "directory.publish";
  if (args.size() < 2 || !args[0].is_map() || !args[1].as_bytes()) return refuse(op, 400, "expected [entry, stamp]");
  const CborValue& entry = args[0];
  const Bytes* data = bytes_at(entry, "data");
  const Bytes* uid = bytes_at(entry, "uid", 32);
  if (!data || !uid) return refuse(op, 400, "entry lacks data or uid");
  auto document = vesk::decode_cbor(*data);
  if (!document || !document->is_map()) return refuse(op, 400, "data is not a document");
  const Bytes* doc_uid = bytes_at(*document, "uid");
  if (!doc_uid || *doc_uid != *uid) return refuse(op, 400, "entry uid is not the document's");
  if (auto fault = signature_fault(entry, *document)) return refuse(op, 403, *fault);
  auto stamp = vesk::decode_cbor(*args[1].as_bytes(), vesk::CborDecodeOptions{16, false});
  const Bytes* stamp_uid = stamp && stamp->is_map() ? bytes_at(*stamp, "uid") : nullptr;
  const CborValue* timestamp = stamp && stamp->is_map() ? stamp->map_get("timestamp") : nullptr;
  if (!stamp_uid || *stamp_uid != *uid || !timestamp || !timestamp->as_i64()) return refuse(op, 400, "bad stamp");

  Entry e;
  e.id = vesk::to_hex(*uid).substr(0, 16);
  e.uid = *uid;
  const CborValue* name = document->map_get("name");
  e.name = name && name->as_text() ? *name->as_text() : "";
  e.cert = entry;
  e.document = *document;
  e.timestamp = *timestamp->as_i64();
  if (const CborValue* meta = document->map_get("meta")) e.meta = *meta;
  say("published " + e.id + " " + e.name);
  const std::string id = e.id;
  g_entries.insert_or_assign(id, std::move(e));
  return ack(map_of({{"id", CborValue::text(id)}}));
}

Answer unpublish(const CborValue::Array& args) {
  const std::string op = "directory.unpublish";
  if (args.size() < 2 || !args[0].as_bytes() || !args[1].is_map()) return refuse(op, 400, "expected [uid, entry]");
  const Bytes& uid = *args[0].as_bytes();
  auto it = std::find_if(g_entries.begin(), g_entries.end(), [&](const auto& kv) { return kv.second.uid == uid; });
  if (it == g_entries.end()) return refuse(op, 404, "not published");
  const CborValue& entry = args[1];
  const Bytes* signed_uid = bytes_at(entry, "uid");
  if (!signed_uid || *signed_uid != uid) return refuse(op, 400, "entry uid is not the published one");
  if (auto fault = signature_fault(entry, it->second.document)) return refuse(op, 403, *fault);
  const Bytes& data = *bytes_at(entry, "data");
  auto intent = vesk::decode_cbor(data, vesk::CborDecodeOptions{16, false});
  const CborValue::Map* fields = intent && intent->is_map() ? intent->as_map() : nullptr;
  const bool exact = fields && fields->size() == 2 && (*fields)[0].first == CborValue::text("op") &&
                     (*fields)[0].second == CborValue::text(op) && (*fields)[1].first == CborValue::text("timestamp") &&
                     (*fields)[1].second.as_i64() && vesk::encode_value(*intent) == data;
  if (!exact) return refuse(op, 400, "intent is not exactly {op, timestamp}");
  say("unpublished " + it->first);
  g_entries.erase(it);
  return ack(CborValue::boolean(true));
}

Answer answer(const std::string& op, const CborValue::Array& args) {
  if (op == "time") {
    if (g_fault.kind == "badtime") return ack(CborValue::text("noon"));
    return ack(CborValue::integer(now_ms()));
  }
  if (op == "directory.find") {
    const CborValue search = args.empty() ? CborValue::null() : args[0];
    CborValue::Array found;
    for (const auto& [id, e] : g_entries) {
      const bool match = search.as_bytes()  ? *search.as_bytes() == e.uid
                         : search.as_text() ? name_holds(e.name, *search.as_text())
                                            : true;
      if (match) found.push_back(entry_value(e));
    }
    return ack(CborValue::array(std::move(found)));
  }
  if (op == "directory.publish") return publish(args);
  if (op == "directory.unpublish") return unpublish(args);
  if (op == "directory.remove") {
    if (args.empty() || !args[0].as_text()) return refuse(op, 400, "expected [id]");
    if (!g_entries.erase(*args[0].as_text())) return refuse(op, 404, "no such entry");
    return ack(CborValue::boolean(true));
  }
  return refuse(op, 300, "No method found: " + op);
}

// ---------------------------------------------------------------------------
// Connections.

struct Session {
  explicit Session(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<tcp::socket> ws;
};
std::set<std::shared_ptr<Session>> g_sessions;

asio::awaitable<void> send_binary(Session& s, const Bytes& bytes) {
  beast::error_code ec;
  s.ws.binary(true);
  co_await s.ws.async_write(asio::buffer(bytes), asio::redirect_error(use_awaitable, ec));
}

asio::awaitable<void> serve(std::shared_ptr<Session> s) {
  beast::error_code ec;
  s->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  s->ws.control_callback([](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) say("pong");
  });
  co_await s->ws.async_accept(asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  g_sessions.insert(s);
  say("connected");
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    co_await s->ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    const auto in = buffer.cdata();
    auto request = vesk::decode_cbor(std::span<const uint8_t>(static_cast<const uint8_t*>(in.data()), in.size()));
    const CborValue* op = request && request->is_map() ? request->map_get("op") : nullptr;
    const CborValue* id = request && request->is_map() ? request->map_get("id") : nullptr;
    const CborValue* args = request && request->is_map() ? request->map_get("args") : nullptr;
    if (!op || !op->as_text() || !id || !id->as_u64()) {
      say("bad request");
      continue;
    }
    say("request " + *op->as_text() + " " + std::to_string(*id->as_u64()));
    const Answer a = answer(*op->as_text(), args && args->as_array() ? *args->as_array() : CborValue::Array{});
    CborValue reply = a.ok ? map_of({{"ack", *id}, {"data", a.data}})
                           : map_of({{"err", *id},
                                     {"data", map_of({{"code", CborValue::integer(a.code)},
                                                      {"msg", CborValue::text(a.msg)}})}});
    const Fault f = g_fault;
    if (f.kind == "errnodata") reply = map_of({{"err", *id}});
    if (f.kind == "silent") continue;
    if (f.kind == "delay") {
      asio::steady_timer timer(s->ws.get_executor(), std::chrono::milliseconds(f.amount));
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    if (f.kind == "close") {
      co_await s->ws.async_close(websocket::close_code::normal, asio::redirect_error(use_awaitable, ec));
      break;
    }
    Bytes bytes = vesk::encode_value(reply);
    if (f.kind == "text") {
      const std::string text = vesk::cbor_diagnostic(reply);
      s->ws.text(true);
      co_await s->ws.async_write(asio::buffer(text), asio::redirect_error(use_awaitable, ec));
      continue;
    }
    if (f.kind == "garbage") bytes = {0xff, 0xff, 0x1c, 0x00};
    if (f.kind == "double")
      vesk::encode_value_into(map_of({{"err", *id},
                                      {"data", map_of({{"code", CborValue::integer(599)},
                                                       {"msg", CborValue::text("the second item")}})}}),
                              bytes);
    if (f.kind == "oversized" && bytes.size() < static_cast<size_t>(f.amount)) bytes.resize(f.amount, 0);
    co_await send_binary(*s, bytes);
  }
  g_sessions.erase(s);
  say("closed");
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serve(std::make_shared<Session>(std::move(socket))), asio::detached);
  }
}

void command(asio::io_context& io, const std::string& line) {
  std::promise<void> done;
  asio::post(io, [&] {
    if (line.rfind("fault ", 0) == 0) {
      Fault f;
      const std::string rest = line.substr(6);
      const size_t space = rest.find(' ');
      f.kind = rest.substr(0, space);
      if (space != std::string::npos) f.amount = std::atol(rest.c_str() + space + 1);
      g_fault = f;
    } else if (line == "ping") {
      for (const auto& s : g_sessions)
        s->ws.async_ping({}, [](beast::error_code) {});
    } else if (line == "drop") {
      for (const auto& s : g_sessions) {
        beast::error_code ignored;
        s->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        s->ws.next_layer().close(ignored);
      }
    }
    done.set_value();
  });
  done.get_future().wait();
  say("done " + line);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-p" && i + 1 < argc) {
      port = static_cast<unsigned short>(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [-p port]\n", argv[0]);
      return 2;
    }
  }
  if (sodium_init() < 0) return 1;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  say("Directory listening on port " + std::to_string(acceptor.local_endpoint().port()));
  asio::co_spawn(io, accept_loop(acceptor), asio::detached);
  std::thread commands([&io] {
    std::string line;
    while (std::getline(std::cin, line)) command(io, line);
    std::fflush(stdout);
    std::_Exit(0);
  });
  io.run();
  commands.join();
  return 0;
}
