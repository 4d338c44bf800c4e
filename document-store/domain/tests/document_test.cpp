// The document record: decoding, lenient accessors, setters, the content hash, the
// envelope root, signatures, signing intents and the clock.
#include <gtest/gtest.h>

#include "document-store/domain/document.h"
#include "document-store/domain/tests/values.h"
#include "platform/platform.h"

namespace vesk {
namespace {
namespace document_test {

using namespace vesk::testing;

Document doc(CborValue map) { return *Document::from_value(std::move(map)); }

constexpr const char* kHashOfA1 = "eb989b4a620fd259ae02181bdab4fc3eb6dc6b45eb7322999bb1416bce318926";

TEST(DocumentDecode, ReadsOneMapAndIgnoresTrailingBytes) {
  auto d = Document::from_cbor(unhex("a2616101616202ffff00"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->inner(), M({{T("a"), I(1)}, {T("b"), I(2)}}));
}

TEST(DocumentDecode, KeepsEntryOrderAndDuplicates) {
  auto d = Document::from_cbor(unhex("a3616202616101616203"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->inner(), M({{T("b"), I(2)}, {T("a"), I(1)}, {T("b"), I(3)}}));
  EXPECT_EQ(*d->get("b"), I(2));
}

TEST(DocumentDecode, RefusesWhatIsNotAMap) {
  struct Case {
    const char* name;
    Bytes input;
    DocumentError::Kind kind;
  };
  Bytes deep_257(257, 0x81);
  deep_257.push_back(0x00);
  const Case cases[] = {
      {"empty input", {}, DocumentError::Kind::Cbor},
      {"truncated map", unhex("a2616101"), DocumentError::Kind::Cbor},
      {"length past the end", unhex("a1616158ff00"), DocumentError::Kind::Cbor},
      {"257 nested arrays", deep_257, DocumentError::Kind::Cbor},
      {"an array", unhex("80"), DocumentError::Kind::NotAMap},
      {"a text", unhex("6161"), DocumentError::Kind::NotAMap},
      {"the integer 0", unhex("00"), DocumentError::Kind::NotAMap},
  };
  for (const auto& c : cases) {
    auto d = Document::from_cbor(c.input);
    ASSERT_FALSE(d.has_value()) << c.name;
    EXPECT_EQ(d.error().kind, c.kind) << c.name;
    if (c.kind == DocumentError::Kind::Cbor) {
      EXPECT_EQ(d.error().text.rfind("decode: ", 0), 0u) << c.name << ": " << d.error().text;
      EXPECT_EQ(d.error().message().rfind("cbor: decode: ", 0), 0u) << c.name;
    } else {
      EXPECT_EQ(d.error().message(), "document must be a CBOR map at the top level");
    }
  }
}

TEST(DocumentDecode, NestingBudgetCountsTheTopLevelMap) {
  // A map holding 255 nested arrays is 256 levels: the most a document may have.
  auto nested = [](std::size_t arrays) {
    Bytes b = {0xa1, 0x61, 0x61};
    b.insert(b.end(), arrays, 0x81);
    b.push_back(0x00);
    return b;
  };
  EXPECT_TRUE(Document::from_cbor(nested(255)).has_value());
  auto too_deep = Document::from_cbor(nested(256));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().kind, DocumentError::Kind::Cbor);
}

TEST(DocumentDecode, EveryCutShortDocumentIsAReadError) {
  Bytes whole = encode_value(M({{T("_type"), T("note")},
                                {T("uid"), B(repeat(1, 32))},
                                {T("share"), M({{T("users"), M({{T("ab"), Bo(true)}})}, {T("tokens"), A({T("t")})}})},
                                {T("n"), F(0.1)},
                                {T("big"), I(kCborIntegerMin)}}));
  ASSERT_TRUE(Document::from_cbor(whole).has_value());
  for (std::size_t n = 0; n < whole.size(); ++n) {
    auto d = Document::from_cbor(std::span<const uint8_t>(whole).first(n));
    ASSERT_FALSE(d.has_value()) << n;
    EXPECT_EQ(d.error().kind, DocumentError::Kind::Cbor) << n;
  }
}

TEST(DocumentDecode, FromValueWantsAMap) {
  EXPECT_TRUE(Document::from_value(M({})).has_value());
  auto bad = Document::from_value(A({I(1)}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), DocumentError::not_a_map());
}

TEST(DocumentFields, HashFieldsReadOnlyAs32Bytes) {
  struct Case {
    const char* name;
    CborValue value;
    bool present;
  };
  const Case cases[] = {
      {"32 bytes", B(repeat(7, 32)), true}, {"31 bytes", B(repeat(7, 31)), false},
      {"33 bytes", B(repeat(7, 33)), false}, {"a text", T("ab"), false},
      {"an integer", I(5), false},
  };
  for (const char* key : {"parent", "prev", "root"}) {
    for (const auto& c : cases) {
      Document d = doc(M({{T(key), c.value}}));
      std::optional<Hash> got = std::string_view(key) == "parent" ? d.parent()
                                : std::string_view(key) == "prev" ? d.prev()
                                                                  : d.root();
      EXPECT_EQ(got.has_value(), c.present) << key << ": " << c.name;
      if (got) {
        EXPECT_EQ(Bytes(got->bytes.begin(), got->bytes.end()), repeat(7, 32));
      }
    }
  }
}

TEST(DocumentFields, TimeReadsOnlyUnsigned64BitIntegers) {
  const __int128 two_64 = static_cast<__int128>(1) << 64;
  struct Case {
    CborValue value;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {I(0), 0u},
      {I(two_64 - 1), UINT64_MAX},
      {I(1700000000000), 1700000000000u},
      {I(-5), std::nullopt},
      {F(1.5), std::nullopt},
      {T("5"), std::nullopt},
      {F(18446744073709551616.0), std::nullopt},
      {I(kCborIntegerMin), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(doc(M({{T("time"), c.value}})).time(), c.want) << cbor_diagnostic(c.value);
}

TEST(DocumentFields, FirstEntryDecidesAndWrongKindReadsAbsent) {
  Document d = doc(M({{T("_type"), I(3)}, {T("_type"), T("note")}, {T("uid"), B({})}}));
  EXPECT_FALSE(d.doc_type().has_value());
  ASSERT_TRUE(d.uid().has_value());
  EXPECT_TRUE(d.uid()->empty());
  EXPECT_FALSE(doc(M({{T("uid"), T("me")}})).uid().has_value());
  EXPECT_FALSE(doc(M({{T("Uid"), B({1})}})).uid().has_value());
  EXPECT_EQ(doc(M({{T("blob"), B({1, 2})}})).get_bytes("blob"), Bytes({1, 2}));
  EXPECT_FALSE(doc(M({{T("blob"), T("x")}})).get_bytes("blob").has_value());
  // A key of another kind never answers for a text name.
  EXPECT_EQ(doc(M({{I(1), T("one")}})).get("1"), nullptr);

  d.set_type("x");
  EXPECT_EQ(d.inner(), M({{T("_type"), T("x")}, {T("_type"), T("note")}, {T("uid"), B({})}}));
}

TEST(DocumentFields, SetReplacesInPlaceOrAppends) {
  Document d = doc(M({{T("a"), I(1)}, {T("b"), I(2)}}));
  d.set("a", I(9));
  d.set("c", I(3));
  d.set_uid(Bytes{5});
  EXPECT_EQ(d.inner(), M({{T("a"), I(9)}, {T("b"), I(2)}, {T("c"), I(3)}, {T("uid"), B({5})}}));

  Document p = doc(M({{T("a"), I(1)}}));
  p.push_field("a", I(2));
  EXPECT_EQ(p.inner(), M({{T("a"), I(1)}, {T("a"), I(2)}}));
  EXPECT_EQ(*p.get("a"), I(1));
}

TEST(DocumentFields, WithHashLeavesTheOriginal) {
  Document d = doc(M({{T("a"), I(1)}}));
  Hash h = *d.content_hash();
  Document stamped = d.with_hash(h);
  EXPECT_EQ(d.get("hash"), nullptr);
  EXPECT_EQ(*stamped.get("hash"), B(Bytes(h.bytes.begin(), h.bytes.end())));
  EXPECT_EQ(*stamped.content_hash(), h);
}

TEST(ContentHash, KnownVector) {
  Document d = doc(M({{T("a"), I(1)}}));
  EXPECT_EQ(*d.hash_input(), unhex("a1616101"));
  EXPECT_EQ(d.content_hash()->hex(), kHashOfA1);
  EXPECT_EQ(d.content_hash()->diagnostic(), std::string("Hash(") + kHashOfA1 + ")");
}

TEST(ContentHash, WhichKeysCount) {
  struct Case {
    const char* name;
    CborValue map;
    bool same_as_a1;
  };
  const Case cases[] = {
      {"non-content keys added",
       M({{T("hash"), B({1})}, {T("a"), I(1)}, {T("luid"), T("x")}, {T("signed"), A({})}, {T("_id"), Nu()}}),
       true},
      {"\"Hash\" is content", M({{T("a"), I(1)}, {T("Hash"), I(0)}}), false},
      {"\"_ID\" is content", M({{T("a"), I(1)}, {T("_ID"), I(0)}}), false},
      {"integer key 1 is content", M({{T("a"), I(1)}, {I(1), I(0)}}), false},
      {"duplicates are hashed", M({{T("a"), I(1)}, {T("a"), I(1)}}), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(doc(c.map).content_hash()->hex() == kHashOfA1, c.same_as_a1) << c.name;

  EXPECT_EQ(*doc(M({{T("b"), I(1)}, {T("a"), I(2)}})).content_hash(),
            *doc(M({{T("a"), I(2)}, {T("b"), I(1)}})).content_hash());
}

TEST(ContentHash, HashingDoesNotReorderTheDocument) {
  Document d = doc(M({{T("b"), I(1)}, {T("a"), I(2)}, {T("hash"), B({1})}}));
  Document before = d;
  ASSERT_TRUE(d.content_hash().has_value());
  EXPECT_EQ(d, before);
}

TEST(ContentHash, OversizedDocumentIsAnError) {
  // 16777216 bytes of content plus the map and key heads is over the limit.
  Document d = doc(M({{T("a"), B(Bytes(16777216, 0))}}));
  auto h = d.content_hash();
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().kind(), CborError::Kind::Oversized);
  EXPECT_EQ(StoreError(h.error()).message(), "cbor: encoded payload exceeds 16777216 bytes (16777224 bytes)");
}

TEST(EnvelopeRoot, RootThenPrevThenDigestOfTheBytes) {
  Hash r = sha256(Bytes{1});
  Hash p = sha256(Bytes{2});
  auto bytes_of = [](const CborValue& v) { return encode_value(v); };
  auto hb = [](const Hash& h) { return B(Bytes(h.bytes.begin(), h.bytes.end())); };

  EXPECT_EQ(*envelope_root(bytes_of(M({{T("prev"), hb(p)}, {T("root"), hb(r)}}))), r);
  EXPECT_EQ(*envelope_root(bytes_of(M({{T("root"), B(repeat(1, 31))}, {T("prev"), hb(p)}}))), p);

  // A genesis is named by the digest of the bytes as sent, not re-encoded: here the
  // entries are out of canonical order, so the digest differs from the content hash.
  Bytes genesis = bytes_of(M({{T("b"), I(1)}, {T("a"), I(2)}}));
  Hash got = *envelope_root(genesis);
  EXPECT_EQ(got, sha256(genesis));
  EXPECT_NE(got, *doc(M({{T("b"), I(1)}, {T("a"), I(2)}})).content_hash());
}

TEST(EnvelopeRoot, UnreadableBytesAreADocumentError) {
  auto r = envelope_root(unhex("83"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Document);
  EXPECT_EQ(r.error().message().rfind("document: cbor: decode: ", 0), 0u) << r.error().message();

  auto not_map = envelope_root(unhex("01"));
  ASSERT_FALSE(not_map.has_value());
  EXPECT_EQ(not_map.error().message(), "document: document must be a CBOR map at the top level");
  EXPECT_EQ(not_map.error().diagnostic(), "Document(NotAMap)");
}

TEST(SigningIntent, KnownVectors) {
  Bytes edit = unhex("a364726f6f745820");
  edit.insert(edit.end(), 32, 0);
  Bytes tail = unhex("6474696d650166696e74656e746465646974");
  edit.insert(edit.end(), tail.begin(), tail.end());
  EXPECT_EQ(*signing_intent(SigningIntent::edit(Hash{}, 1)), edit);

  EXPECT_EQ(*signing_intent(SigningIntent::create("note", 0)),
            unhex("a36474696d65006474797065646e6f746566696e74656e7466637265617465"));
}

TEST(SigningIntent, NegativeTimeKeepsItsSign) {
  Bytes b = *signing_intent(SigningIntent::create("t", -1));
  EXPECT_EQ(b, unhex("a36474696d65206474797065617466696e74656e7466637265617465"));
}

TEST(Signature, MapFormHasOptionalTail) {
  Signature s{Bytes{1}, "ed25519", Bytes{2}, std::nullopt, std::nullopt};
  EXPECT_EQ(s.to_value(), M({{T("uid"), B({1})}, {T("algo"), T("ed25519")}, {T("sign"), B({2})}}));
  s.claim = Bytes{3};
  EXPECT_EQ(s.to_value(),
            M({{T("uid"), B({1})}, {T("algo"), T("ed25519")}, {T("sign"), B({2})}, {T("claim"), B({3})}}));
  s.signerId = Bytes{4};
  // Stored canonically the keys come out as uid, algo, sign, claim, signerId.
  std::vector<std::string> order;
  CborValue stored = canonicalize(s.to_value());
  for (const auto& [k, v] : *stored.as_map()) order.push_back(*k.as_text());
  EXPECT_EQ(order, (std::vector<std::string>{"uid", "algo", "sign", "claim", "signerId"}));
}

TEST(Clock, NowMsFollowsTheWallClock) {
  int64_t before = platform::wall_clock_ms();
  int64_t now = now_ms();
  int64_t after = platform::wall_clock_ms();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_GT(now, 1600000000000);
}

}  // namespace document_test
}  // namespace
}  // namespace vesk
