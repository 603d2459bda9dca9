// Keys, a document's signed bytes and the signed note against fixed vectors (the same as
// docs/reference/signatures.md prints): a change of layout or encoding fails here first.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kestrin_signature.h"

namespace {

using namespace signature;

// RFC 8032's first test key, as `openssl genpkey` writes such a key.
constexpr char kBoxPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";
constexpr char kCaptured[] = "2026-12-08T23:30:02.125Z";
constexpr char kPayload[] = "{\"wheel\":42}";
// M field by field: domain, wheel, seq, epoch, captured, prevseq, prev hash, payload.
constexpr char kM[] =
    "6b65737472696e2d646f63756d656e742d763100" "00023432" "0000000000001388" "0000000000000003"
    "0018323032362d31322d30385432333a33303a30322e3132355a" "0000000000001387"
    "abababababababababababababababababababababababababababababababab" "0000000c7b22776865656c223a34327d";
constexpr char kH[] = "f6c00fdc6d189b4e102898912c312fd593aff20288e4c49f43bfeb1fb444ef24";
constexpr char kSig[] =
    "htRyfEK2oeXAijUzgQL59Ui4UK7Q5G15T7GzI4n/WEEVnC/poi57Sr3RRVrGXxewmWZqpAv603/M1zZbof+gCw==";
// The site's key: seed 00 01 02 ... 1f, named site1.
constexpr char kSiteVkey[] = "site1+b8a20a63+AQOhB7/zzhC+HXDdGOdLwJln5NYwm6UNXx3chmQSVTG4";
constexpr char kBody[] =
    "site1/kestrin-ledger/wheel/42\n5000\n9sAP3G0Ym04QKJiRLDEv1ZOv8gKI5MSfQ7/rH7RE7yQ=\n"
    "head 5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a\ntime 1796772602125\n";
constexpr char kNoteSig[] =
    "\n\xE2\x80\x94 site1 uKIKYylouzXN3zGtHtkS2S3QzMIkdaMpGlwOGMMZOQUmr6Z8OctQ2FDBOj1O97vcBHgemWFudIlQorlIsg89VwWh0gU=\n";

struct TKeyGuard {
  ThKestrinKey h = nullptr;
  ~TKeyGuard() { Destroy(h); }
};

std::string Hex(const unsigned char* p, std::size_t n) {
  std::string s(2 * n + 1, '\0');
  FormatHex(p, n, s.data(), s.size());
  s.pop_back();
  return s;
}

TEST(Signature, TheDocumentVectorSignsAndHashesAsDocumented) {
  TKeyGuard box;
  ASSERT_EQ(InitFromPem(kBoxPem, sizeof kBoxPem - 1, "box42", &box.h), kOk);
  char text[128];
  ASSERT_EQ(KeyId(box.h, text, sizeof text), kOk);
  EXPECT_STREQ(text, "21fe31dfa154a261");
  ASSERT_EQ(Fingerprint(box.h, text, sizeof text), kOk);
  EXPECT_STREQ(text, "SHA256:21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9");
  ASSERT_EQ(Vkey(box.h, text, sizeof text), kOk);
  EXPECT_STREQ(text, "box42+49dc1cb3+AddamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea");

  unsigned char prev[kHashLength];
  std::memset(prev, 0xAB, sizeof prev);
  TDocument d;
  d.pWheel = "42";
  d.nSeq = 5000;
  d.nEpoch = 3;
  d.pCaptured = kCaptured;
  d.nPrevSeq = 4999;
  d.pPrevHash = prev;
  d.pPayload = reinterpret_cast<const unsigned char*>(kPayload);
  d.nPayload = sizeof kPayload - 1;
  unsigned char m[256], hash[kHashLength], sig[kSignatureLength];
  std::size_t nM = 0;
  ASSERT_EQ(SignedBytes(d, m, sizeof m, &nM), kOk);
  EXPECT_EQ(Hex(m, nM), kM);
  ASSERT_EQ(SignDocument(box.h, d, hash, sig), kOk);
  EXPECT_EQ(Hex(hash, sizeof hash), kH);
  ASSERT_EQ(Base64Encode(sig, sizeof sig, text, sizeof text), kOk);
  EXPECT_STREQ(text, kSig);

  // The public key alone verifies it; any field changed does not.
  TKeyGuard pub;
  ASSERT_EQ(Vkey(box.h, text, sizeof text), kOk);
  ASSERT_EQ(InitFromVkey(text, &pub.h), kOk);
  EXPECT_EQ(VerifyDocument(pub.h, d, sig, nullptr), kOk);
  EXPECT_EQ(SignDocument(pub.h, d, hash, sig), kNoPrivateKey);
  for (int i = 0; i < 4; ++i) {
    TDocument changed = d;
    if (i == 0) changed.nSeq = 5001;
    if (i == 1) changed.nPrevSeq = 0;  // the chain's start: zeros in place of the hash
    if (i == 2) changed.pWheel = "4";
    if (i == 3) changed.nPayload -= 1;
    EXPECT_EQ(VerifyDocument(pub.h, changed, sig, nullptr), kBadSignature) << i;
  }

  char prevText[kPrevSize];
  ASSERT_EQ(FormatPrev(5000, hash, prevText, sizeof prevText), kOk);
  EXPECT_EQ(std::string(prevText), std::string("5000:") + kH);
  std::uint64_t nPrev = 0;
  unsigned char back[kHashLength];
  ASSERT_EQ(ParsePrev(prevText, &nPrev, back), kOk);
  EXPECT_EQ(nPrev, 5000u);
  EXPECT_EQ(Hex(back, sizeof back), kH);
  for (const char* pBad : {"0:00", "05000:", "5000", "x:ab", "1:abc"}) {
    std::string s = pBad;
    if (s.back() == ':') s += std::string(64, 'a');
    EXPECT_EQ(ParsePrev(s.c_str(), &nPrev, back), kBadFormat) << pBad;
  }
}

TEST(Signature, TheCheckpointNoteVerifiesWithTheSiteKeyAndNothingElse) {
  unsigned char seed[kSeedLength];
  for (std::size_t i = 0; i < kSeedLength; ++i) seed[i] = static_cast<unsigned char>(i);
  TKeyGuard site, vkey, box;
  ASSERT_EQ(InitFromSeed(seed, "site1", &site.h), kOk);
  ASSERT_EQ(InitFromVkey((std::string(kSiteVkey) + "\n").c_str(), &vkey.h), kOk);
  ASSERT_EQ(InitFromPem(kBoxPem, sizeof kBoxPem - 1, "site1", &box.h), kOk);  // same name, other key

  TCheckpoint c;
  std::strcpy(c.origin, "site1/kestrin-ledger/wheel/42");
  c.nSize = 5000;
  ParseHex(kH, 64, c.hash, kHashLength);
  std::memset(c.head, 0x5A, kHashLength);
  c.nTimeMs = 1796772602125;
  char body[512], note[1024];
  std::size_t nBody = 0, nNote = 0, nRead = 0;
  ASSERT_EQ(FormatCheckpoint(c, body, sizeof body, &nBody), kOk);
  EXPECT_EQ(std::string(body, nBody), kBody);
  ASSERT_EQ(SignNote(site.h, body, nBody, note, sizeof note, &nNote), kOk);
  const std::string expected = std::string(kBody) + kNoteSig;
  EXPECT_EQ(std::string(note, nNote), expected);

  EXPECT_EQ(VerifyNote(vkey.h, note, nNote, &nRead), kOk);
  EXPECT_EQ(nRead, nBody);
  TCheckpoint back;
  ASSERT_EQ(ParseCheckpoint(note, nRead, &back), kOk);
  EXPECT_STREQ(back.origin, c.origin);
  EXPECT_EQ(back.nSize, 5000u);
  EXPECT_EQ(back.nTimeMs, c.nTimeMs);
  EXPECT_EQ(std::memcmp(back.hash, c.hash, kHashLength), 0);

  EXPECT_EQ(VerifyNote(box.h, note, nNote, nullptr), kBadSignature);  // another key of the same name
  std::string altered = expected;
  altered[30] = '6';  // N 5000 -> 6000
  EXPECT_EQ(VerifyNote(vkey.h, altered.data(), altered.size(), nullptr), kBadSignature);
  // A witness's line beside the site's is no concern; a line that is no signature line is no note.
  const std::string witnessed = expected + "\xE2\x80\x94 witness AAAAAAA=\n";
  EXPECT_EQ(VerifyNote(vkey.h, witnessed.data(), witnessed.size(), nullptr), kOk);
  const std::string junk = expected + "junk\n";
  EXPECT_EQ(VerifyNote(vkey.h, junk.data(), junk.size(), nullptr), kBadFormat);
  EXPECT_EQ(VerifyNote(vkey.h, kBody, sizeof kBody - 1, nullptr), kBadFormat);
  EXPECT_EQ(SignNote(site.h, "a\n\nb\n", 5, note, sizeof note, &nNote), kBadFormat);
  EXPECT_EQ(InitFromVkey("site1+b8a20a64+AQOhB7/zzhC+HXDdGOdLwJln5NYwm6UNXx3chmQSVTG4", &vkey.h), kBadKey);
}

}  // namespace
