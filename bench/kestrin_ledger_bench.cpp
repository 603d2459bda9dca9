// kestrin_ledger_bench: the built kestrin-ledger under a fleet's load. It starts a private mosquitto on
// 127.0.0.1:1883 (run it in a network namespace of its own, see bench/ledger) and the ledger, publishes
// the documents of N wheels at R documents/s each for T seconds (the bridge's properties, the bridge's
// document bytes, QoS 1, MQTT 5; each document signed and chained by one box key, as a box does) and
// times, for every document, its publication to the first
// confirmation on .../<serial>/ledger whose "seq" covers it. Then it counts what the database holds,
// and, in the same run, inserts the same rows with a plain SQLite loop: the floor the ledger's CPU is
// compared with. With --outage S the ledger is killed halfway and started again on its database S
// seconds later: the broker's queue keeps what comes meanwhile, and the time from its return until
// every document published before it is confirmed is the time to close the outage's gap. With --full
// S the database is on a file system of its own that is filled halfway, for S seconds: the same time
// is measured from the moment it has room again. With --restore S the wheels are real: a pty wheel
// (kestrin_wheel_sim) and a service entry (kestrin_bridged, with its journal) each; the ledger's
// database is copied once every wheel is confirmed, the run goes on S seconds, the ledger is stopped,
// the copy put back and the ledger started again, and the time until every wheel's confirmation shows
// no gap again (the boxes publishing from their journals what the copy lacks) is measured. Exit 1 only
// when it could not measure.
#include <MQTTAsync.h>
#include <signal.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestrin_frame.h"
#include "kestrin_signature.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
void Check(bool ok, const std::string& what) {
  if (!ok) throw Failure(what);
}

std::int64_t Ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = fork();
  Check(pid >= 0, "fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    FILE* out = std::fopen(log.c_str(), "w");
    if (out) {
      dup2(fileno(out), 1);
      dup2(fileno(out), 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// utime + stime of a process, in seconds.
double ProcessCpu(pid_t pid) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  Check(close != std::string::npos, "/proc/PID/stat");
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double ThreadCpu() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

std::string LoadAverage() {
  std::string s = ReadAll("/proc/loadavg");
  std::istringstream in(s);
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Every document's publication time, and the delay to the confirmation that covers it.
struct TFleet {
  int wheels = 0;
  std::mutex mutex;
  std::vector<std::vector<std::int64_t>> published;  // [wheel][seq - 1], ns
  std::vector<std::uint64_t> confirmed;               // [wheel]: the highest "seq" confirmed
  std::vector<double> delaysMs;
  std::atomic<int> connected{0};
  // --outage: what each wheel had published when the ledger came back, and when all of it was confirmed.
  std::vector<std::uint64_t> atReturn;
  std::int64_t returnNs = 0, closedNs = 0;
  // --restore: the boxes publish, so what each wheel has is its latest confirmation.
  bool restore = false;
  std::vector<std::uint64_t> latest;          // [wheel]: the "seq" of its latest confirmation
  std::vector<std::int64_t> wheelClosedNs;    // [wheel]: its first confirmation without a gap, past atReturn
  int nClosed = 0;
};

// --restore: a confirmation without a gap, past what the wheel had before the ledger stopped, closes it.
void OnRestoreConfirmation(TFleet& f, int wheel, std::uint64_t seq, bool whole, std::int64_t now) {
  std::lock_guard<std::mutex> lock(f.mutex);
  f.latest[wheel] = seq;
  if (f.returnNs && !f.wheelClosedNs[wheel] && whole && seq > f.atReturn[wheel]) {
    f.wheelClosedNs[wheel] = now;
    if (++f.nClosed == f.wheels) f.closedNs = now;
  }
}

int OnConfirmation(void* context, char* topic, int, MQTTAsync_message* m) {
  TFleet& f = *static_cast<TFleet*>(context);
  const std::int64_t now = Ns(Clock::now());
  const std::string t = topic, payload(static_cast<const char*>(m->payload), m->payloadlen);
  const int wheel = std::atoi(t.c_str() + std::strlen("/rng/roulette/kestrin_live/")) - 1;
  const std::size_t at = payload.find("\"seq\":");
  if (wheel >= 0 && wheel < f.wheels && at != std::string::npos) {
    const std::uint64_t seq = std::strtoull(payload.c_str() + at + 6, nullptr, 10);
    if (f.restore) {
      OnRestoreConfirmation(f, wheel, seq, payload.find("\"gaps\":[]") != std::string::npos, now);
      MQTTAsync_freeMessage(&m);
      MQTTAsync_free(topic);
      return 1;
    }
    std::lock_guard<std::mutex> lock(f.mutex);
    auto& pub = f.published[wheel];
    for (std::uint64_t s = f.confirmed[wheel] + 1; s <= seq && s <= pub.size(); ++s)
      f.delaysMs.push_back((now - pub[s - 1]) / 1e6);
    f.confirmed[wheel] = std::max<std::uint64_t>(f.confirmed[wheel], std::min<std::uint64_t>(seq, pub.size()));
    if (f.returnNs && !f.closedNs) {
      bool all = true;
      for (int w = 0; w < f.wheels && all; ++w) all = f.confirmed[w] >= f.atReturn[w];
      if (all) f.closedNs = now;
    }
  }
  MQTTAsync_freeMessage(&m);
  MQTTAsync_free(topic);
  return 1;
}

void OnConnected(void* context, MQTTAsync_successData5*) { ++static_cast<TFleet*>(context)->connected; }
int Ignore(void*, char* topic, int, MQTTAsync_message* m) {
  MQTTAsync_freeMessage(&m);
  MQTTAsync_free(topic);
  return 1;
}

MQTTAsync Client(const char* id, TFleet& fleet, MQTTAsync_messageArrived* arrived) {
  MQTTAsync c;
  MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer5;
  create.maxBufferedMessages = 100000;  // a box's journal: a publication waits, it is never dropped
  Check(MQTTAsync_createWithOptions(&c, "tcp://127.0.0.1:1883", id, MQTTCLIENT_PERSISTENCE_NONE, nullptr,
                                    &create) == MQTTASYNC_SUCCESS, "MQTT client");
  MQTTAsync_setCallbacks(c, &fleet, nullptr, arrived, nullptr);
  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer5;
  opts.onSuccess5 = OnConnected;
  opts.context = &fleet;
  Check(MQTTAsync_connect(c, &opts) == MQTTASYNC_SUCCESS, "connect");
  return c;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// The plain insert loop: the same rows, one transaction each (as the ledger commits before it lets a
// document's acknowledgement go), one sync every 50 ms of them; its CPU in seconds, its file's size.
double Floor(const std::string& source, const std::string& path, std::int64_t* pBytes, std::uint64_t* pRows) {
  sqlite3* in;
  sqlite3* out;
  Check(sqlite3_open_v2(source.c_str(), &in, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "open the ledger");
  Check(sqlite3_open(path.c_str(), &out) == SQLITE_OK, "open the floor's database");
  Check(sqlite3_exec(out, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE documents(wheel, seq, "
                          "epoch, captured, arrived, replayed, payload, PRIMARY KEY (wheel, seq)) WITHOUT ROWID",
                     nullptr, nullptr, nullptr) == SQLITE_OK, "floor schema");
  struct TRow {
    sqlite3_int64 wheel, seq, epoch, arrived, replayed;
    std::string captured, payload;
  };
  std::vector<TRow> rows;
  sqlite3_stmt* s;
  sqlite3_prepare_v2(in, "SELECT wheel, seq, epoch, captured, arrived, replayed, payload FROM documents ORDER BY arrived",
                     -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW)
    rows.push_back({sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2),
                    sqlite3_column_int64(s, 4), sqlite3_column_int64(s, 5),
                    std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 3))),
                    std::string(static_cast<const char*>(sqlite3_column_blob(s, 6)), sqlite3_column_bytes(s, 6))});
  sqlite3_finalize(s);
  sqlite3_close(in);
  sqlite3_stmt* insert;
  sqlite3_prepare_v2(out, "INSERT INTO documents VALUES (?,?,?,?,?,?,?)", -1, &insert, nullptr);
  const double start = ThreadCpu();
  std::int64_t lastSync = rows.empty() ? 0 : rows[0].arrived;
  for (const TRow& r : rows) {
    sqlite3_reset(insert);
    sqlite3_bind_int64(insert, 1, r.wheel);
    sqlite3_bind_int64(insert, 2, r.seq);
    sqlite3_bind_int64(insert, 3, r.epoch);
    sqlite3_bind_text(insert, 4, r.captured.data(), static_cast<int>(r.captured.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 5, r.arrived);
    sqlite3_bind_int64(insert, 6, r.replayed);
    sqlite3_bind_blob(insert, 7, r.payload.data(), static_cast<int>(r.payload.size()), SQLITE_STATIC);
    Check(sqlite3_step(insert) == SQLITE_DONE, "floor insert");  // autocommit: a transaction each
    if (r.arrived - lastSync >= 50) {
      sqlite3_exec(out, "PRAGMA synchronous=FULL; INSERT OR REPLACE INTO documents VALUES (0,0,0,'',0,0,x'');"
                        "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
      lastSync = r.arrived;
    }
  }
  const double cpu = ThreadCpu() - start;
  sqlite3_finalize(insert);
  sqlite3_close(out);
  struct stat st;
  *pBytes = stat(path.c_str(), &st) == 0 ? st.st_size : 0;
  *pRows = rows.size();
  return cpu;
}

// SQLite's online backup of the running ledger's database, as the site's guide copies it.
void Backup(const std::string& from, const std::string& to) {
  sqlite3* in;
  sqlite3* out;
  Check(sqlite3_open_v2(from.c_str(), &in, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "open the ledger");
  Check(sqlite3_open(to.c_str(), &out) == SQLITE_OK, "open the copy");
  sqlite3_backup* b = sqlite3_backup_init(out, "main", in, "main");
  Check(b != nullptr && sqlite3_backup_step(b, -1) == SQLITE_DONE, "the backup");
  sqlite3_backup_finish(b);
  sqlite3_close(out);
  sqlite3_close(in);
}

// Per wheel of a database: its highest seq, and the seqs below it that it lacks.
void Holdings(const std::string& db, int wheels, std::vector<std::uint64_t>* pHigh, std::uint64_t* pLacking) {
  sqlite3* d;
  Check(sqlite3_open_v2(db.c_str(), &d, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "open " + db);
  pHigh->assign(wheels, 0);
  *pLacking = 0;
  sqlite3_stmt* s;
  sqlite3_prepare_v2(d, "SELECT wheel, MAX(seq), COUNT(DISTINCT seq) FROM documents GROUP BY wheel", -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) {
    const int w = sqlite3_column_int(s, 0) - 1;
    if (w < 0 || w >= wheels) continue;
    (*pHigh)[w] = sqlite3_column_int64(s, 1);
    *pLacking += sqlite3_column_int64(s, 1) - sqlite3_column_int64(s, 2);
  }
  sqlite3_finalize(s);
  sqlite3_close(d);
}

// --restore: real boxes refill a ledger put back to an older copy of its database. Returns the exit
// status.
int RunRestore(const std::string& dir, const std::string& db, const std::vector<std::string>& ledgerRun,
               pid_t ledger, TFleet& fleet, double rate, int seconds) {
  const int wheels = fleet.wheels;
  std::vector<pid_t> sims, bridges;
  char rateText[32];
  std::snprintf(rateText, sizeof rateText, "%g", rate);
  const auto tty = [&](int w) { return dir + "/tty" + std::to_string(w); };
  for (int w = 1; w <= wheels; ++w) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "%04d", w);
    sims.push_back(Spawn({KESTRIN_WHEEL_SIM_PATH, "--rate", rateText, "--serial", serial, "--link", tty(w)},
                         "/dev/null"));
  }
  const auto started = Clock::now();
  for (int w = 1; w <= wheels; ++w) {
    Check(WaitFor([&] { return access(tty(w).c_str(), F_OK) == 0; }, 10s), "the wheel simulator's pty");
    // A box's key shared by every wheel (the ledger's key file names it for all of them).
    bridges.push_back(Spawn({"env", "KESTRIN_JOURNAL_DIRECTORY=" + dir + "/journal", "KESTRIN_BOX_KEY=" + dir +
                             "/ledger.key", "KESTRIN_BOX_NAME=bench", "KESTRIN_SITE_VKEY=" + dir + "/site.vkey",
                             KESTRIN_BRIDGED_PATH, tty(w)},
                            dir + "/bridged-" + std::to_string(w) + ".log"));
    std::this_thread::sleep_for(50ms);  // not all at once, as a box's boot does not start them so
  }
  const auto everyWheel = [&] {
    std::lock_guard<std::mutex> lock(fleet.mutex);
    return std::all_of(fleet.latest.begin(), fleet.latest.end(), [](std::uint64_t q) { return q > 0; });
  };
  Check(WaitFor(everyWheel, std::chrono::milliseconds(60000 + 200 * wheels)),
        "not every wheel's bridge publishing, or not confirmed");
  std::printf("%d service entries publishing, every wheel confirmed %.1f s after the first started; load average %s\n",
              wheels, std::chrono::duration<double>(Clock::now() - started).count(), LoadAverage().c_str());
  Backup(db, dir + "/copy.db");
  std::filesystem::copy_file(dir + "/checkpoints", dir + "/copy.checkpoints");
  std::vector<std::uint64_t> copied;
  std::uint64_t lacking = 0;
  Holdings(dir + "/copy.db", wheels, &copied, &lacking);
  std::printf("the database copied (SQLite's backup); the run goes on %d s\n", seconds);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));

  kill(ledger, SIGTERM);
  waitpid(ledger, nullptr, 0);
  std::this_thread::sleep_for(1s);  // its last confirmations delivered
  std::uint64_t gap = 0;
  {
    std::lock_guard<std::mutex> lock(fleet.mutex);
    fleet.atReturn = fleet.latest;
    for (int w = 0; w < wheels; ++w) gap += fleet.atReturn[w] - std::min(fleet.atReturn[w], copied[w]);
  }
  std::filesystem::copy_file(dir + "/copy.db", db, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(dir + "/copy.checkpoints", dir + "/checkpoints",
                             std::filesystem::copy_options::overwrite_existing);
  unlink((db + "-wal").c_str());
  unlink((db + "-shm").c_str());
  const std::string loadAtRestore = LoadAverage();
  ledger = Spawn(ledgerRun, dir + "/ledger-again.log");
  {
    std::lock_guard<std::mutex> lock(fleet.mutex);
    fleet.returnNs = Ns(Clock::now());
  }
  const auto limit = std::chrono::seconds(std::max(120, 2 * seconds));
  WaitFor([&] { return ReadAll(dir + "/ledger-again.log").find("Connected") != std::string::npos; }, 60s);
  const double connectedS = (Ns(Clock::now()) - fleet.returnNs) / 1e9;
  WaitFor([&] {
    std::lock_guard<std::mutex> lock(fleet.mutex);
    return fleet.closedNs != 0;
  }, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  std::this_thread::sleep_for(2s);  // what is in flight stored, before the count

  double cpuBridges = 0;
  for (pid_t p : bridges) cpuBridges += ProcessCpu(p);
  const double runSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  const std::string loadAfter = LoadAverage();
  for (pid_t p : bridges) kill(p, SIGTERM);
  for (pid_t p : sims) kill(p, SIGTERM);
  for (pid_t p : bridges) waitpid(p, nullptr, 0);
  for (pid_t p : sims) waitpid(p, nullptr, 0);
  kill(ledger, SIGTERM);
  waitpid(ledger, nullptr, 0);

  std::vector<std::uint64_t> high;
  std::uint64_t lackingAfter = 0;
  Holdings(db, wheels, &high, &lackingAfter);
  std::uint64_t said = 0, told = 0, differs = 0;  // the bridges' lines
  for (int w = 1; w <= wheels; ++w) {
    std::istringstream log(ReadAll(dir + "/bridged-" + std::to_string(w) + ".log"));
    for (std::string line; std::getline(log, line);) {
      if (line.rfind("Publishing again ", 0) == 0) ++said, told += std::strtoull(line.c_str() + 17, nullptr, 10);
      if (line.find("differs from what this box sent") != std::string::npos) ++differs;
    }
  }
  std::vector<double> closeS;
  std::int64_t closedNs;
  {
    std::lock_guard<std::mutex> lock(fleet.mutex);
    for (std::int64_t t : fleet.wheelClosedNs)
      if (t) closeS.push_back((t - fleet.returnNs) / 1e9);
    closedNs = fleet.closedNs ? fleet.closedNs - fleet.returnNs : 0;
  }
  std::printf("| figure | measured |\n|---|---|\n");
  std::printf("| documents the copy lacked when the ledger was put back (the restore's gap), all wheels | %llu |\n",
              static_cast<unsigned long long>(gap));
  if (closedNs)
    std::printf("| from the ledger's start on the copy to every wheel's confirmation without a gap | %.1f s |\n",
                closedNs / 1e9);
  else
    std::printf("| from the ledger's start on the copy to every wheel's confirmation without a gap | not within %lld s "
                "(%zu of %d wheels) |\n", static_cast<long long>(limit.count()), closeS.size(), wheels);
  std::printf("| of which the ledger's start, to its \"Connected\" line | %.1f s |\n", connectedS);
  std::printf("| per wheel: median / max | %.1f / %.1f s |\n", Percentile(closeS, 0.5), Percentile(closeS, 1.0));
  std::printf("| the bridges' \"Publishing again\" lines / documents they named | %llu / %llu |\n",
              static_cast<unsigned long long>(said), static_cast<unsigned long long>(told));
  std::printf("| bridges that said the site's record differs from what they sent (the dropped tail) | %llu |\n",
              static_cast<unsigned long long>(differs));
  std::printf("| seqs the database lacks below each wheel's highest, at the end | %llu |\n",
              static_cast<unsigned long long>(lackingAfter));
  std::printf("| the bridges' CPU per frame (whole run, %.0f s) | %.0f us |\n", runSeconds,
              cpuBridges / std::max(1.0, wheels * rate * runSeconds) * 1e6);
  std::printf("load average at the restore %s, at the end %s\n", loadAtRestore.c_str(), loadAfter.c_str());
  return closedNs ? 0 : 1;
}

int Usage() {
  std::printf("Usage: kestrin_ledger_bench [--wheels N] [--rate DOCS_PER_S] [--seconds T] [--outage S | --full S]\n"
              "       kestrin_ledger_bench [--wheels N] [--rate FRAMES_PER_S] --restore S\n"
              "  defaults: 100 wheels, 5 documents/s each, 600 s, no outage (S s of the ledger killed halfway,\n"
              "  or of its disk full); --restore: real bridges on pty wheels, the ledger put back to a copy\n"
              "  S s old (--seconds is not used)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int wheels = 100, seconds = 600, outage = 0, restore = 0;
  bool full = false;  // the outage is a full disk, not a killed ledger
  double rate = 5;
  if (argc % 2 == 0) return Usage();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string o = argv[i];
    if (o == "--wheels") wheels = std::atoi(argv[i + 1]);
    else if (o == "--rate") rate = std::atof(argv[i + 1]);
    else if (o == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (o == "--outage") outage = std::atoi(argv[i + 1]);
    else if (o == "--full") outage = std::atoi(argv[i + 1]), full = true;
    else if (o == "--restore") restore = std::atoi(argv[i + 1]);
    else return Usage();
  }
  if (wheels < 1 || wheels > 9999 || rate <= 0 || seconds < 1 || outage < 0 || restore < 0) return Usage();
  if (restore ? outage > 0 || restore < 1 : outage >= seconds) return Usage();
  try {
    char tmpl[] = "/tmp/kestrin-ledger-bench-XXXXXX";
    Check(mkdtemp(tmpl) != nullptr, "mkdtemp");
    const std::string dir = tmpl;
    chmod(tmpl, 0777);
    std::ofstream(dir + "/mosquitto.conf") << "listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\n"
                                               "max_queued_messages 1000000\nmax_queued_bytes 400000000\n";  // the site's
    const pid_t broker = Spawn({"mosquitto", "-c", dir + "/mosquitto.conf"}, dir + "/mosquitto.log");
    std::this_thread::sleep_for(300ms);
    std::string db = dir + "/ledger.db";
    if (full) {
      // A file system of the database's own, in a mount namespace of the benchmark's own (it has no
      // thread yet).
      const std::string fs = dir + "/fs";
      Check(mkdir(fs.c_str(), 0777) == 0 && unshare(CLONE_NEWNS) == 0 &&
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=512m") == 0,
            "a tmpfs for the database (as root)");
      db = fs + "/ledger.db";
    }
    // One box writes every wheel, its key RFC 8032's first; the ledger signs its checkpoints with it too.
    ThKestrinKey box = nullptr;
    const char kPem[] = "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
                        "-----END PRIVATE KEY-----\n";
    Check(signature::InitFromPem(kPem, sizeof kPem - 1, "bench", &box) == signature::kOk, "the box key");
    char vkey[300], keyId[signature::kKeyIdSize];
    signature::Vkey(box, vkey, sizeof vkey);
    signature::KeyId(box, keyId, sizeof keyId);
    {
      std::ofstream keys(dir + "/box-keys");
      keys << "wheels bench";
      for (int w = 1; w <= wheels; ++w) keys << " " << w;
      keys << "\nkey bench " << vkey << "\n";
      std::ofstream(dir + "/ledger.key") << kPem;
      std::ofstream(dir + "/site.vkey") << vkey << "\n";
    }
    const std::vector<std::string> ledgerRun = {KESTRIN_LEDGER_PATH, "run", "--broker", "tcp://127.0.0.1:1883",
                                                "--database", db, "--keys", dir + "/box-keys", "--key",
                                                dir + "/ledger.key", "--name", "bench"};
    pid_t ledger = Spawn(ledgerRun, dir + "/ledger.log");
    Check(WaitFor([&] { return ReadAll(dir + "/ledger.log").find("Connected") != std::string::npos; }, 10s),
          "the ledger did not connect: " + ReadAll(dir + "/ledger.log"));

    TFleet fleet;
    fleet.wheels = wheels;
    fleet.published.resize(wheels);
    fleet.confirmed.assign(wheels, 0);
    fleet.restore = restore > 0;
    fleet.latest.assign(wheels, 0);
    fleet.wheelClosedNs.assign(wheels, 0);
    MQTTAsync confirm = Client("bench-confirmations", fleet, OnConfirmation);
    MQTTAsync publisher = restore ? nullptr : Client("bench-wheels", fleet, Ignore);
    Check(WaitFor([&] { return fleet.connected == (restore ? 1 : 2); }, 10s), "the benchmark's clients did not connect");
    MQTTAsync_responseOptions sub = MQTTAsync_responseOptions_initializer;
    Check(MQTTAsync_subscribe(confirm, "/rng/roulette/kestrin_live/+/ledger", 1, &sub) == MQTTASYNC_SUCCESS,
          "subscribe");
    std::this_thread::sleep_for(500ms);
    if (restore) {
      std::printf("kestrin-ledger restored, refilled by %d service entries on pty wheels at %g frames/s; load average %s\n",
                  wheels, rate, LoadAverage().c_str());
      std::fflush(stdout);
      const int status = RunRestore(dir, db, ledgerRun, ledger, fleet, rate, restore);
      MQTTAsync_destroy(&confirm);
      kill(broker, SIGTERM);
      waitpid(broker, nullptr, 0);
      if (!std::getenv("KT_KEEP")) std::system(("rm -rf " + dir).c_str());
      return status;
    }

    std::printf("kestrin-ledger under %d wheels at %g documents/s each for %d s; load average %s\n", wheels, rate,
                seconds, LoadAverage().c_str());
    std::fflush(stdout);
    double cpuBefore = ProcessCpu(ledger);
    const std::uint64_t total = static_cast<std::uint64_t>(wheels * rate * seconds);
    const auto start = Clock::now();
    const double spacingNs = 1e9 / (wheels * rate);
    std::uint64_t refused = 0;
    std::vector<std::array<unsigned char, signature::kHashLength>> heads(wheels);  // each wheel's last H
    double cpuGone = 0;  // the killed ledger's
    Clock::time_point killedAt{};
    for (std::uint64_t n = 0; n < total; ++n) {
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(static_cast<std::int64_t>(n * spacingNs)));
      if (full && n == total / 2) {
        // Zeros until the file system is full.
        const int fd = open((dir + "/fs/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        static const std::string zeros(1 << 20, '\0');
        while (fd >= 0 && write(fd, zeros.data(), zeros.size()) > 0) {
        }
        if (fd >= 0) close(fd);
        killedAt = Clock::now();
        std::printf("the ledger's disk full at %.1f s\n", std::chrono::duration<double>(killedAt - start).count());
      }
      if (full && killedAt != Clock::time_point{} && !fleet.returnNs &&
          Clock::now() >= killedAt + std::chrono::seconds(outage)) {
        unlink((dir + "/fs/fill").c_str());
        std::lock_guard<std::mutex> lock(fleet.mutex);
        for (int w = 0; w < wheels; ++w) fleet.atReturn.push_back(fleet.published[w].size());
        fleet.returnNs = Ns(Clock::now());
      }
      if (outage && !full && n == total / 2) {
        cpuGone = ProcessCpu(ledger) - cpuBefore;
        kill(ledger, SIGKILL);  // as a crash; then a restart on the same database
        waitpid(ledger, nullptr, 0);
        killedAt = Clock::now();
        std::printf("ledger killed at %.1f s\n", std::chrono::duration<double>(killedAt - start).count());
      }
      if (!full && killedAt != Clock::time_point{} && !fleet.returnNs &&
          Clock::now() >= killedAt + std::chrono::seconds(outage)) {
        ledger = Spawn(ledgerRun, dir + "/ledger-again.log");
        cpuBefore = 0;
        std::lock_guard<std::mutex> lock(fleet.mutex);
        for (int w = 0; w < wheels; ++w) fleet.atReturn.push_back(fleet.published[w].size());
        fleet.returnNs = Ns(Clock::now());
      }
      const int w = static_cast<int>(n % wheels);
      const std::uint64_t seq = n / wheels + 1;
      frame::TStatus st;
      st.nCGame = static_cast<int>((seq - 1) / 4 % 10000);
      st.nWheel = static_cast<int>((seq - 1) % 4 + 1);
      st.nWinning = st.nWheel == 4 ? static_cast<int>((seq * 7 + w) % 37) : -1;
      st.nSWheel = 250;
      st.nSBall = 900;
      const std::string doc = frame::Document(st);
      const std::string seqText = std::to_string(seq);
      char captured[40];
      const std::time_t now = std::time(nullptr);
      std::strftime(captured, sizeof captured, "%Y-%m-%dT%H:%M:%S.000Z", std::gmtime(&now));
      const std::string wheelText = std::to_string(w + 1);
      signature::TDocument sd;
      sd.pWheel = wheelText.c_str();
      sd.nSeq = seq;
      sd.nEpoch = 1;
      sd.pCaptured = captured;
      sd.nPrevSeq = seq - 1;
      sd.pPrevHash = heads[w].data();
      sd.pPayload = reinterpret_cast<const unsigned char*>(doc.data());
      sd.nPayload = doc.size();
      unsigned char sig[signature::kSignatureLength];
      char prev[signature::kPrevSize], sigText[signature::kSigTextSize];
      signature::FormatPrev(seq - 1, heads[w].data(), prev, sizeof prev);
      Check(signature::SignDocument(box, sd, heads[w].data(), sig) == signature::kOk, "signing");
      signature::Base64Encode(sig, sizeof sig, sigText, sizeof sigText);
      MQTTProperty props[6];
      const char* names[6] = {"seq", "epoch", "captured", "key", "sig", "prev"};
      const std::string values[6] = {seqText, "1", captured, keyId, sigText, prev};
      MQTTAsync_message m = MQTTAsync_message_initializer;
      for (int i = 0; i < (seq > 1 ? 6 : 5); ++i) {
        props[i].identifier = MQTTPROPERTY_CODE_USER_PROPERTY;
        props[i].value.data = {static_cast<int>(std::strlen(names[i])), const_cast<char*>(names[i])};
        props[i].value.value = {static_cast<int>(values[i].size()), const_cast<char*>(values[i].c_str())};
        MQTTProperties_add(&m.properties, &props[i]);
      }
      m.payload = const_cast<char*>(doc.data());
      m.payloadlen = static_cast<int>(doc.size());
      m.qos = 1;
      const std::string topic = "/rng/roulette/kestrin_live/" + std::to_string(w + 1) + "/gameStatus";
      {
        std::lock_guard<std::mutex> lock(fleet.mutex);
        fleet.published[w].push_back(Ns(Clock::now()));
      }
      MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
      // Refused (the client's queue full): tried again, as a box's journal would, for up to 10 s.
      for (int attempt = 0; MQTTAsync_sendMessage(publisher, topic.c_str(), &m, &opts) != MQTTASYNC_SUCCESS; ++attempt) {
        ++refused;
        Check(attempt < 10000, "the benchmark's client refuses to publish");
        std::this_thread::sleep_for(1ms);
      }
      MQTTProperties_free(&m.properties);
    }
    const double sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Everything confirmed, or 30 s more.
    WaitFor([&] {
      std::lock_guard<std::mutex> lock(fleet.mutex);
      for (int w = 0; w < wheels; ++w)
        if (fleet.confirmed[w] < fleet.published[w].size()) return false;
      return true;
    }, 30s);
    const double cpuLedger = ProcessCpu(ledger) - cpuBefore + cpuGone;
    const std::string loadAfter = LoadAverage();
    kill(ledger, SIGTERM);
    waitpid(ledger, nullptr, 0);
    MQTTAsync_destroy(&publisher);
    MQTTAsync_destroy(&confirm);
    kill(broker, SIGTERM);
    waitpid(broker, nullptr, 0);

    // What the database holds: every seq of every wheel once.
    sqlite3* check;
    Check(sqlite3_open_v2(db.c_str(), &check, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "open the ledger");
    sqlite3_stmt* s;
    sqlite3_prepare_v2(check, "SELECT COUNT(*), COUNT(DISTINCT wheel * 100000000 + seq) FROM documents", -1, &s, nullptr);
    sqlite3_step(s);
    const std::uint64_t stored = sqlite3_column_int64(s, 1);
    sqlite3_finalize(s);
    sqlite3_prepare_v2(check, "SELECT COUNT(*) FROM apart", -1, &s, nullptr);
    sqlite3_step(s);
    const std::uint64_t apart = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(check);
    struct stat st;
    const std::int64_t dbBytes = stat(db.c_str(), &st) == 0 ? st.st_size : 0;
    const std::int64_t checkpointBytes = stat((dir + "/checkpoints").c_str(), &st) == 0 ? st.st_size : 0;
    std::int64_t floorBytes = 0;
    std::uint64_t floorRows = 0;
    const double cpuFloor = Floor(db, dir + "/floor.db", &floorBytes, &floorRows);

    std::uint64_t confirmedDocs = 0;
    for (int w = 0; w < wheels; ++w) confirmedDocs += fleet.confirmed[w];
    std::printf("published %llu documents in %.1f s (%llu times refused by the client library and tried again)\n",
                static_cast<unsigned long long>(total), sendSeconds, static_cast<unsigned long long>(refused));
    std::printf("| figure | measured |\n|---|---|\n");
    std::printf("| documents lost (published, not in the database) | %llu |\n",
                static_cast<unsigned long long>(total - std::min(total, stored)));
    std::printf("| documents kept apart (a signature or link that failed its check) | %llu |\n",
                static_cast<unsigned long long>(apart));
    std::printf("| documents not confirmed within 30 s of the end | %llu |\n",
                static_cast<unsigned long long>(total - std::min(total, confirmedDocs)));
    std::printf("| ledger CPU per document | %.1f us |\n", cpuLedger / total * 1e6);
    std::printf("| floor: a plain SQLite insert loop of the same %llu rows, a transaction each | %.1f us |\n",
                static_cast<unsigned long long>(floorRows), floorRows ? cpuFloor / floorRows * 1e6 : 0.0);
    std::printf("| ledger CPU over the floor's | %.2f |\n", floorRows ? (cpuLedger / total) / (cpuFloor / floorRows) : 0.0);
    std::printf("| ledger CPU, share of one core | %.1f %% |\n", cpuLedger / sendSeconds * 100);
    std::printf("| database bytes per document (the floor's) | %.0f (%.0f) |\n", double(dbBytes) / std::max<std::uint64_t>(1, stored),
                double(floorBytes) / std::max<std::uint64_t>(1, floorRows));
    std::printf("| checkpoint file bytes per document | %.0f |\n", double(checkpointBytes) / std::max<std::uint64_t>(1, stored));
    std::printf("| confirmation delay, publication to the covering \"seq\": median / p99 / max | %.1f / %.1f / %.1f ms |\n",
                Percentile(fleet.delaysMs, 0.5), Percentile(fleet.delaysMs, 0.99), Percentile(fleet.delaysMs, 1.0));
    if (outage) {
      std::uint64_t behind = 0;
      for (int w = 0; w < wheels; ++w) behind += fleet.atReturn[w] - std::min(fleet.atReturn[w], fleet.confirmed[w]);
      std::printf("| outage: %s %d s | %llu documents published meanwhile |\n",
                  full ? "the ledger's disk full for" : "the ledger killed, started again on its database after",
                  outage, static_cast<unsigned long long>(rate * wheels * outage));
      const char* from = full ? "from the disk's room again" : "from its return";
      if (fleet.closedNs)
        std::printf("| %s to every document published before it confirmed | %.1f s |\n", from,
                    (fleet.closedNs - fleet.returnNs) / 1e9);
      else
        std::printf("| %s to every document published before it confirmed | not within the run "
                    "(%llu not confirmed) |\n", from, static_cast<unsigned long long>(behind));
      // What the ledger said of it.
      std::istringstream log(ReadAll(dir + "/ledger.log"));
      for (std::string line; std::getline(log, line);)
        if (line.rfind("Not storing", 0) == 0 || line.rfind("Storing again", 0) == 0 ||
            line.rfind("Cannot store", 0) == 0)
          std::printf("ledger: %s\n", line.c_str());
    }
    std::printf("load average at the end %s\n", loadAfter.c_str());
    if (full && !std::getenv("KT_KEEP")) umount2((dir + "/fs").c_str(), MNT_DETACH);
    if (!std::getenv("KT_KEEP")) std::system(("rm -rf " + dir).c_str());
    return 0;
  } catch (const Failure& e) {
    std::fprintf(stderr, "kestrin_ledger_bench: %s\n", e.what());
    return 1;
  }
}
