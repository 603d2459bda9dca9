// The built kestrin-ledger against a real mosquitto, fed documents published by hand with the
// bridge's properties (seq, epoch, captured, replayed, and prev, key, sig signed as a box signs them),
// its confirmations read back from the broker.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <array>
#include <map>
#include <memory>

#include "harness.h"
#include "kestrin_signature.h"

namespace {

using namespace kt;

constexpr std::size_t kMaxDocument = 4096;  // the ledger's bound, kMaxDocumentBytes

struct TDoc {
  int seq, epoch, game;
  bool replayed = false;
  int win = -1;
  int prevSeq = -1;  // -1: seq - 1
};

std::string Payload(const TDoc& d) {
  return "{\n\t\"game id\" : " + std::to_string(d.game) + ",\n\t\"win number\" : " + std::to_string(d.win) + "\n}\n";
}

// Seq S was captured at 01:00:S.
std::string Captured(int seq) {
  char text[40];
  std::snprintf(text, sizeof text, "2026-12-09T01:00:%02d.000Z", seq % 60);
  return text;
}

// The box of wheel 42: its key (RFC 8032's first seed) and the hash of each seq it signed last.
struct TBox {
  ThKestrinKey key = nullptr;
  std::map<int, std::array<unsigned char, 32>> hashes;  // of the first document signed at a seq in its epoch
  std::map<int, int> epochs;
  TBox(unsigned char seed) {
    unsigned char bytes[32];
    for (unsigned char& b : bytes) b = seed;
    signature::InitFromSeed(bytes, "box1", &key);
  }
  ~TBox() { signature::Destroy(key); }
  std::string Vkey() {
    char text[300];
    signature::Vkey(key, text, sizeof text);
    return text;
  }
  // The properties prev, key and sig of d with payload (key and sig left out: unsigned).
  std::vector<std::pair<std::string, std::string>> Sign(const TDoc& d, const std::string& payload, bool sign = true) {
    std::array<unsigned char, 32> hash;
    const int prevSeq = d.prevSeq >= 0 ? d.prevSeq : d.seq - 1;
    signature::TDocument m;
    m.pWheel = "42";
    m.nSeq = d.seq;
    m.nEpoch = d.epoch;
    const std::string captured = Captured(d.seq);
    m.pCaptured = captured.c_str();
    m.nPrevSeq = prevSeq;
    m.pPrevHash = hashes[prevSeq].data();
    m.pPayload = reinterpret_cast<const unsigned char*>(payload.data());
    m.nPayload = payload.size();
    unsigned char sig[64];
    char prev[signature::kPrevSize], sigText[signature::kSigTextSize], id[signature::kKeyIdSize];
    signature::SignDocument(key, m, hash.data(), sig);
    if (!epochs.count(d.seq) || epochs[d.seq] < d.epoch) hashes[d.seq] = hash, epochs[d.seq] = d.epoch;
    signature::FormatPrev(prevSeq, m.pPrevHash, prev, sizeof prev);
    signature::Base64Encode(sig, sizeof sig, sigText, sizeof sigText);
    signature::KeyId(key, id, sizeof id);
    std::vector<std::pair<std::string, std::string>> out;
    if (prevSeq > 0) out.emplace_back("prev", prev);
    if (sign) out.insert(out.end(), {{"key", id}, {"sig", sigText}});
    return out;
  }
};

// Publishes d with payload, signed by box (over signedPayload when one is given; unsigned: sign false).
bool Publish(TBox& box, const TDoc& d, const std::string& payload, bool sign = true,
             const std::string& signedPayload = "") {
  std::vector<std::string> argv = {"mosquitto_pub", "-V", "5", "-h", "127.0.0.1", "-q", "1", "-t",
                                   "/rng/roulette/kestrin_live/42/gameStatus", "-m", payload};
  auto props = box.Sign(d, signedPayload.empty() ? payload : signedPayload, sign);
  props.insert(props.begin(), {{"seq", std::to_string(d.seq)}, {"epoch", std::to_string(d.epoch)},
                               {"captured", Captured(d.seq)}});
  for (const auto& [name, value] : props) argv.insert(argv.end(), {"-D", "publish", "user-property", name, value});
  if (d.replayed) argv.insert(argv.end(), {"-D", "publish", "user-property", "replayed", "1"});
  Process pub(argv);
  return pub.WaitExit(5000ms) == 0;
}

// The retained confirmation of wheel 42 (or the ledger's status) as the broker has it now; null when
// there is none.
Json::Value Confirmation(const std::string& wheel = "42") {
  Process sub({"mosquitto_sub", "-h", "127.0.0.1", "-t", "/rng/roulette/kestrin_live/" + wheel + "/ledger", "-C", "1",
               "-W", "1"});
  sub.WaitExit(5000ms);
  Json::Value v;
  Json::Reader().parse(sub.Out(), v);
  return v;
}

// Waits until the confirmation says seq, stored and the gaps given (as JSON text, e.g. "[[3,4]]").
bool Confirmed(int seq, int stored, const std::string& gaps, Json::Value* pLast) {
  return WaitUntil([&] {
    *pLast = Confirmation();
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return pLast->isObject() && (*pLast)["seq"].asInt() == seq && (*pLast)["stored"].asInt() == stored &&
           Json::writeString(b, (*pLast)["gaps"]) == gaps;
  }, 10000ms);
}

class LedgerE2e : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.Start()); }
  void StartLedger() {
    // Box 1 writes wheel 42; the ledger signs with RFC 8032's first key, named site1.
    std::ofstream(broker_.Dir() + "/box-keys") << "wheels box1 42\nkey box1 " << box_.Vkey() << "\n";
    std::ofstream(broker_.Dir() + "/ledger.key") << "-----BEGIN PRIVATE KEY-----\n"
                                                  << "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
                                                  << "-----END PRIVATE KEY-----\n";
    ledger_ = std::make_unique<Process>(std::vector<std::string>{
        KESTRIN_LEDGER_PATH, "run", "--broker", "tcp://127.0.0.1:1883", "--database", Db(), "--keys",
        broker_.Dir() + "/box-keys", "--key", broker_.Dir() + "/ledger.key", "--name", "site1"});
    ASSERT_TRUE(ledger_->WaitForOutput("Connected to the broker", 10000ms)) << ledger_->Out();
  }
  void StopLedger() {
    ledger_->Signal(SIGTERM);
    EXPECT_EQ(ledger_->WaitExit(10000ms), 0) << ledger_->Out() << ledger_->Err();
  }
  int Verb(std::vector<std::string> args, std::string* pOut = nullptr) {
    args.insert(args.begin(), KESTRIN_LEDGER_PATH);
    Process verb(args);
    const int status = verb.WaitExit(10000ms);
    if (pOut) *pOut = verb.Out();
    return status;
  }
  std::string Db() const { return db_.empty() ? broker_.Dir() + "/ledger.db" : db_; }

  bool Publish(const TDoc& d) { return ::Publish(box_, d, Payload(d)); }
  bool Publish(const TDoc& d, const std::string& payload, bool sign = true) {
    return ::Publish(box_, d, payload, sign);
  }
  bool Says(const char* member, int value, Json::Value* pLast) {
    return WaitUntil([&] { return (*pLast = Confirmation())[member].asInt() == value; }, 10000ms);
  }

  Broker broker_;
  TBox box_{1};
  std::string db_;
  std::unique_ptr<Process> ledger_;
};

TEST_F(LedgerE2e, StoresOnceConfirmsClosesGapsAndProvesItsRecords) {
  // The box signs its documents in seq order, each naming the one before.
  for (const TDoc& d : {TDoc{1, 1, 1}, TDoc{2, 1, 1, false, 7}, TDoc{3, 1, 2}, TDoc{4, 1, 3}, TDoc{5, 1, 5}})
    box_.Sign(d, Payload(d));
  StartLedger();
  Json::Value c;
  // 2 stored first: 1 is missing (a box numbers from 1), nothing is confirmed; 2 again a duplicate; 2
  // with other bytes a conflict; 5 opens the gap 3-4 (and game 5 after game 3 will have missed game 4).
  for (const TDoc& d : {TDoc{2, 1, 1, false, 7}, TDoc{2, 1, 1, false, 7}, TDoc{5, 1, 5}}) ASSERT_TRUE(Publish(d));
  ASSERT_TRUE(Publish(TDoc{2, 1, 1}, Payload(TDoc{2, 1, 1, false, 8})));
  ASSERT_TRUE(Confirmed(0, 2, "[[1,1],[3,4]]", &c)) << c << ledger_->Out();
  ASSERT_TRUE(Publish(TDoc{1, 1, 1}));
  ASSERT_TRUE(Confirmed(2, 3, "[[3,4]]", &c)) << c << ledger_->Out();
  EXPECT_EQ(c["missing"].asInt(), 2);
  ASSERT_TRUE(WaitUntil([&] { return (c = Confirmation())["conflicts"].asInt() == 1; }, 5000ms)) << c;
  EXPECT_EQ(c["duplicates"].asInt(), 1);
  std::string out;
  const std::vector<std::string> period = {"audit", "--from", "2026-12-09T01:00:00Z", "--to", "2026-12-09T01:01:00Z",
                                           "--database", Db()};
  EXPECT_EQ(Verb(period, &out), 1) << out;
  EXPECT_NE(out.find("OPEN: seq 3 to 4 missing"), std::string::npos) << out;

  // The box's replay fills the gap.
  for (const TDoc& d : {TDoc{3, 1, 2, true}, TDoc{4, 1, 3, true}}) ASSERT_TRUE(Publish(d));
  ASSERT_TRUE(Confirmed(5, 5, "[]", &c)) << c;
  EXPECT_EQ(c["missedGames"].asInt(), 1);
  // The period's report: the gap closed by the replay, the conflict with both versions, game 4 missed.
  EXPECT_EQ(Verb(period, &out), 1) << out;
  for (const char* line : {"seq 3 to 4 opened 2026-12-09T", "by replay\n", "game 3 to 5: 4 never reached",
                           "win number 7", "win number 8", "a conflict at seq 2"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // A game and a capture time looked up: game 1's result is seq 2's 7, beside the conflict's 8.
  EXPECT_EQ(Verb({"show", "--wheel", "42", "--game", "1", "--keys", broker_.Dir() + "/box-keys", "--database", Db()},
                 &out), 1) << out;
  EXPECT_NE(out.find("box signature: good, key "), std::string::npos) << out;
  EXPECT_NE(out.find("game 1 (seq 1 to 2): result 7, from seq 2"), std::string::npos) << out;
  EXPECT_NE(out.find("CONFLICT (other bytes than the document stored): a document for seq 2"), std::string::npos)
      << out;
  EXPECT_EQ(Verb({"show", "--wheel", "42", "--at", "2026-12-09T01:00:04.400Z", "--around", "0", "--database", Db()},
                 &out), 0) << out;
  EXPECT_NE(out.find("game 3 (seq 4 to 4)"), std::string::npos) << out;
  EXPECT_NE(out.find("replayed"), std::string::npos) << out;

  // Documents published while the ledger is away wait in its session at the broker.
  StopLedger();
  for (const TDoc& d : {TDoc{6, 2, 6}, TDoc{7, 2, 6}}) ASSERT_TRUE(Publish(d));
  StartLedger();
  ASSERT_TRUE(Confirmed(7, 7, "[]", &c)) << c << ledger_->Out();
  EXPECT_EQ(c["restarts"].asInt(), 1);
  EXPECT_EQ(c["epoch"].asInt(), 2);

  // Kept apart with its reason, never confirmed: a document published with the box's account but
  // without its signature, one whose bytes changed after signing, one signed by another key.
  const TDoc d8{8, 2, 7};
  TBox other(2);
  ASSERT_TRUE(Publish(d8, Payload(d8), false));
  ASSERT_TRUE(::Publish(box_, d8, Payload(TDoc{8, 2, 9}), true, Payload(d8)));
  ASSERT_TRUE(::Publish(other, d8, Payload(d8)));
  ASSERT_TRUE(Says("rejected", 3, &c)) << c << ledger_->Out();
  EXPECT_EQ(c["seq"].asInt(), 7);
  EXPECT_EQ(c["rejectedReason"].asString().rfind("unknown key", 0), 0u) << c;
  // Signed, it is stored. The same bytes at seq 8 in the next epoch, after seq 7, are the box's chain
  // going on from 7 again: a fork, not a duplicate; seq 10 after it skips 9, which is not missing.
  ASSERT_TRUE(Publish(d8));
  ASSERT_TRUE(Publish(TDoc{8, 3, 7, false, -1, 7}));
  ASSERT_TRUE(Publish(TDoc{10, 3, 8, false, -1, 8}));
  ASSERT_TRUE(Confirmed(10, 9, "[]", &c)) << c << ledger_->Out();
  EXPECT_EQ(c["forks"].asInt(), 1);
  EXPECT_EQ(c["skipped"].asInt(), 1);
  EXPECT_EQ(c["duplicates"].asInt(), 1);
  // A power cut lost 11, which had gone out: the box goes on from 10 and skips 11 and 12. The lost 11
  // stays as received, named a fork after seq 10.
  ASSERT_TRUE(Publish(TDoc{11, 3, 9}));
  ASSERT_TRUE(Publish(TDoc{13, 4, 10, false, -1, 10}));
  ASSERT_TRUE(Confirmed(13, 11, "[]", &c)) << c << ledger_->Out();
  EXPECT_EQ(c["forks"].asInt(), 2);
  EXPECT_EQ(c["skipped"].asInt(), 3);
  // The confirmation carries the checkpoint the ledger signed and kept.
  EXPECT_EQ(c["checkpoint"].asString().rfind("site1/kestrin-ledger/wheel/42\n13\n", 0), 0u) << c;
  StopLedger();
  std::string vkey;
  ASSERT_EQ(Verb({"key", "--key", broker_.Dir() + "/ledger.key", "--name", "site1"}, &vkey), 0);
  std::ofstream(broker_.Dir() + "/site.vkey") << vkey;
  const std::vector<std::string> checked = {"--keys", broker_.Dir() + "/box-keys", "--site-key",
                                            broker_.Dir() + "/site.vkey", "--database", Db()};
  auto verify = [&](std::string* pOut) {
    std::vector<std::string> args = {"verify"};
    args.insert(args.end(), checked.begin(), checked.end());
    return Verb(args, pOut);
  };
  EXPECT_EQ(verify(&out), 0) << out;
  EXPECT_NE(out.find("its newest checkpoint (seq 13,"), std::string::npos) << out;

  // The wheel's last records removed: the chain alone still matches, the checkpoint does not.
  std::system(("cp " + Db() + " " + Db() + ".kept").c_str());
  ASSERT_EQ(std::system(("sqlite3 " + Db() + " \"DELETE FROM documents WHERE seq >= 8; DELETE FROM apart WHERE "
                         "pos > (SELECT MAX(pos) FROM documents)\"").c_str()), 0);
  EXPECT_EQ(verify(&out), 1) << out;
  EXPECT_NE(out.find("records were removed"), std::string::npos) << out;
  std::system(("mv " + Db() + ".kept " + Db()).c_str());

  // An export verifies with nothing but the file; a row changed in the database does not.
  EXPECT_EQ(Verb({"verify", "--database", Db()}, &out), 0) << out;
  std::vector<std::string> bundle = {"export", "--wheel", "42", "--from-seq", "2", "--to-seq", "6"};
  bundle.insert(bundle.end(), checked.begin(), checked.end());
  ASSERT_EQ(Verb(bundle, &out), 0);
  const std::string file = broker_.Dir() + "/export.json";
  std::ofstream(file) << out;
  std::system(("mv " + Db() + " " + Db() + ".moved").c_str());  // nothing but the file
  EXPECT_EQ(Verb({"verify", "--file", file}, &out), 0) << out;
  // Signed by the box, the chain up to the head of the site's checkpoint.
  EXPECT_EQ(out.rfind("proved: wheel 42, seq 2 to 6, signed by box1 (key ", 0), 0u) << out;
  EXPECT_NE(out.find("), covered by site1's checkpoint of "), std::string::npos) << out;
  std::system(("mv " + Db() + ".moved " + Db()).c_str());
  ASSERT_EQ(std::system(("sqlite3 " + Db() + " \"UPDATE documents SET payload = CAST('{}' AS BLOB) WHERE seq = 3\"")
                            .c_str()),
            0);
  EXPECT_EQ(Verb({"verify", "--wheel", "42", "--database", Db()}, &out), 1) << out;
  EXPECT_NE(out.find("(seq 3,"), std::string::npos) << out;
}

}  // namespace

namespace {

// A full disk: the ledger acknowledges nothing it has not stored. It stops storing, says so, ends its
// session; what comes meanwhile waits at the broker, and once there is room every document is stored
// once, with no publisher sending anything again. A document over the bound is refused and counted.
TEST_F(LedgerE2e, StoresEveryDocumentOnceAfterItsDiskWasFull) {
  const std::string fs = broker_.Dir() + "/fs";
  ASSERT_EQ(mkdir(fs.c_str(), 0755), 0);
  ASSERT_EQ(mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=600k"), 0);  // the tests' own mount namespace
  const std::unique_ptr<const char, void (*)(const char*)> unmount(fs.c_str(), [](const char* p) {
    umount2(p, MNT_DETACH);
  });
  db_ = fs + "/ledger.db";
  StartLedger();
  Json::Value c;
  for (int seq = 1; seq <= 5; ++seq) ASSERT_TRUE(Publish(TDoc{seq, 1, seq}));
  ASSERT_TRUE(Confirmed(5, 5, "[]", &c)) << c << ledger_->Out();
  std::system(("dd if=/dev/zero of=" + fs + "/fill bs=4k 2>/dev/null").c_str());
  for (int seq = 6; seq <= 60; ++seq) ASSERT_TRUE(Publish(TDoc{seq, 1, seq}));
  EXPECT_TRUE(ledger_->WaitForOutput("Not storing", 10000ms)) << ledger_->Out();
  EXPECT_TRUE(WaitUntil([&] { return (c = Confirmation("site"))["storing"] == 0; }, 5000ms)) << c;
  EXPECT_LT(Confirmation()["seq"].asInt(), 60);
  unlink((fs + "/fill").c_str());
  ASSERT_TRUE(Confirmed(60, 60, "[]", &c)) << c << ledger_->Out();
  EXPECT_EQ(c["duplicates"].asInt(), 0);
  EXPECT_TRUE(ledger_->WaitForOutput("Storing again", 1000ms)) << ledger_->Out();
  ASSERT_TRUE(Publish(TDoc{61, 1, 61}, std::string(kMaxDocument + 1, ' ')));
  EXPECT_TRUE(WaitUntil([&] { return (c = Confirmation("site"))["refused"] == 1 && c["storing"] == 1; }, 5000ms))
      << c;
  // One over the Maximum Packet Size the ledger asked for is not even sent to it by this broker, which
  // has no size limit: never in its memory, so not counted. The session goes on.
  ASSERT_TRUE(Publish(TDoc{62, 1, 62}, std::string(100000, ' ')));
  ASSERT_TRUE(Publish(TDoc{63, 1, 63}));
  ASSERT_TRUE(Confirmed(60, 61, "[[61,62]]", &c)) << c << ledger_->Out();
  EXPECT_EQ(Confirmation("site")["refused"], 1);
  StopLedger();
  EXPECT_EQ(Confirmation("site")["state"], "stopped");
  // Every checkpoint signed across the full disk is whole: none was cut short inside the file.
  std::string vkey, out;
  ASSERT_EQ(Verb({"key", "--key", broker_.Dir() + "/ledger.key", "--name", "site1"}, &vkey), 0);
  std::ofstream(broker_.Dir() + "/site.vkey") << vkey;
  EXPECT_EQ(Verb({"verify", "--site-key", broker_.Dir() + "/site.vkey", "--database", Db()}, &out), 0) << out;
}

}  // namespace
