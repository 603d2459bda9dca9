// kestrin_bench: measures the built bridge end to end. It starts a private mosquitto on 127.0.0.1:1883
// (run it in a network namespace of its own, see bench/run), the bridge on a pseudo-terminal and an
// in-process subscriber, writes frames on the pseudo-terminal's master and times their documents'
// arrival. Beside it, in the same run and frame by frame in turn, a second bridge with its console on a
// pipe and the least publisher of the same client library (kestrin_floor), the floor the bridge's CPU
// and latency are compared with. It prints the figures beside their targets; it fails (exit 1) only
// when it could not measure.
#include <MQTTClient.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC
using namespace std::chrono_literals;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

constexpr int kSerial = 42;
const std::string kTopic = "/rng/roulette/kestrin_live/42/gameStatus";

// Fails the run: something could not be measured.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void Check(bool ok, const std::string& what) {
  if (!ok) throw Failure(what);
}

// A child process with stdin on a pipe and stdout+stderr collected line by line with their arrival
// times. It dies with the benchmark (PR_SET_PDEATHSIG) and is killed by the destructor.
class Child {
 public:
  struct Line {
    Clock::time_point at;
    std::string text;
  };

  // With console_pty, standard output and error are a pseudo-terminal, as on a wheel box's console;
  // otherwise a pipe.
  explicit Child(std::vector<std::string> argv, bool console_pty = false) : pty_(console_pty) {
    int in[2], out[2];
    Check(pipe2(in, O_CLOEXEC) == 0, "pipe");
    if (console_pty) {
      Check(openpty(&out[0], &out[1], nullptr, nullptr, nullptr) == 0, "openpty");
      fcntl(out[0], F_SETFD, FD_CLOEXEC);
      fcntl(out[1], F_SETFD, FD_CLOEXEC);
    } else {
      Check(pipe2(out, O_CLOEXEC) == 0, "pipe");
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    Check(pid_ >= 0, "fork");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close_range(3, ~0U, 0);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    reader_ = std::thread([this, fd = out[0]] { Read(fd); });
    if (pidfd_ < 0) {
      kill(pid_, SIGKILL);
      throw Failure("pidfd_open");
    }
  }

  ~Child() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      WaitExit(5000ms);
    }
    if (in_ >= 0) close(in_);
    if (pidfd_ >= 0) close(pidfd_);
    reader_.join();
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  void Write(const std::string& text) { Check(write(in_, text.data(), text.size()) == ssize_t(text.size()), "stdin"); }
  void Signal(int sig) {
    if (!exited_) kill(pid_, sig);
  }

  // Blocks until the child has exited (true; ExitTime() is when the kernel reported it) or timeout.
  bool WaitExit(std::chrono::milliseconds timeout) {
    if (exited_) return true;
    pollfd fd = {pidfd_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return false;
    exit_time_ = Clock::now();
    waitpid(pid_, &status_, 0);
    exited_ = true;
    return true;
  }
  Clock::time_point ExitTime() const { return exit_time_; }
  int Status() const { return status_; }

  // Waits until a line containing text arrives at or after line index from; its index, or -1.
  int WaitLine(const std::string& text, std::chrono::milliseconds timeout, std::size_t from = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    int found = -1;
    changed_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i)
        if (lines_[i].text.find(text) != std::string::npos) return found = int(i), true;
      return eof_;
    });
    return found;
  }
  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  Line LineAt(std::size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.at(i);
  }
  std::size_t LineCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }

 private:
  void Read(int fd) {
    char buf[4096];
    std::string partial;
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      const auto at = Clock::now();
      std::lock_guard<std::mutex> lock(mutex_);
      if (n <= 0) {
        if (!partial.empty()) lines_.push_back({at, partial});
        eof_ = true;
        changed_.notify_all();
        break;
      }
      for (ssize_t i = 0; i < n; ++i) {
        if (pty_ && buf[i] == '\r') continue;  // the terminal's own, before each line end
        partial += buf[i];
        if (buf[i] == '\n') lines_.push_back({at, std::move(partial)}), partial.clear();
      }
      // The bridge writes whole lines, and prompts without a newline: what a read ends with is a line too.
      if (!partial.empty()) lines_.push_back({at, std::move(partial)}), partial.clear();
      changed_.notify_all();
    }
    close(fd);
  }

  bool pty_ = false;
  pid_t pid_ = -1;
  int in_ = -1, pidfd_ = -1, status_ = -1;
  bool exited_ = false;
  Clock::time_point exit_time_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
  bool eof_ = false;
  std::thread reader_;
};

class Broker {
 public:
  Broker() {
    char dir[] = "/tmp/kestrin-bench-XXXXXX";
    Check(mkdtemp(dir) != nullptr, "mkdtemp");
    dir_ = dir;
    std::ofstream(dir_ + "/mosquitto.conf") << "listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\n"
                                           << "log_dest stderr\n";
    chmod(dir, 0755);
    process_ = std::make_unique<Child>(std::vector<std::string>{"mosquitto", "-c", dir_ + "/mosquitto.conf"});
    Check(process_->WaitLine(" running", 5000ms) >= 0, "mosquitto did not start (is another broker on port 1883? "
                                                        "run the benchmark through bench/run)");
  }
  ~Broker() {
    process_->Signal(SIGTERM);
    process_->WaitExit(5000ms);
    process_.reset();
    std::remove((dir_ + "/mosquitto.conf").c_str());
    rmdir(dir_.c_str());
  }

 private:
  std::string dir_;
  std::unique_ptr<Child> process_;
};

// Subscribes to the bridge's topics with QoS 1; each arrival is timestamped on the client's thread.
class Subscriber {
 public:
  struct Message {
    Clock::time_point at;
    std::string topic, payload;
    int qos;
  };

  Subscriber() {
    Check(MQTTClient_create(&client_, "tcp://127.0.0.1:1883", "kestrin_bench_sub", MQTTCLIENT_PERSISTENCE_NONE,
                            nullptr) == MQTTCLIENT_SUCCESS, "MQTTClient_create");
    MQTTClient_setCallbacks(client_, this, nullptr, &Subscriber::Arrived, nullptr);
    MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
    opts.keepAliveInterval = 60;
    opts.cleansession = 1;
    Check(MQTTClient_connect(client_, &opts) == MQTTCLIENT_SUCCESS, "subscriber cannot connect");
    Check(MQTTClient_subscribe(client_, "/rng/roulette/kestrin_live/#", 1) == MQTTCLIENT_SUCCESS, "subscribe");
  }
  ~Subscriber() {
    MQTTClient_disconnect(client_, 100);
    MQTTClient_destroy(&client_);
  }

  // Waits until n messages have arrived in all; false at the deadline.
  bool WaitCount(std::size_t n, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return messages_.size() >= n; });
  }
  Message At(std::size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.at(i);
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }

 private:
  static int Arrived(void* context, char* topic, int topic_len, MQTTClient_message* m) {
    const auto at = Clock::now();
    auto* self = static_cast<Subscriber*>(context);
    // The service entry's status topic is no document: it is not counted.
    if (std::string_view(topic).ends_with("/bridgeStatus")) {
      MQTTClient_freeMessage(&m);
      MQTTClient_free(topic);
      return 1;
    }
    Message msg{at, topic_len > 0 ? std::string(topic, std::size_t(topic_len)) : std::string(topic),
                std::string(static_cast<const char*>(m->payload), std::size_t(m->payloadlen)), m->qos};
    MQTTClient_freeMessage(&m);
    MQTTClient_free(topic);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->messages_.push_back(std::move(msg));
    self->changed_.notify_all();
    return 1;
  }

  MQTTClient client_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;
};

// The broker and subscriber's share of the latency: documents published by this process (QoS 1, one
// at a time) and timed to their arrival at the subscriber. Returns the latencies in ms.
std::vector<double> BrokerBaseline(Subscriber& sub, int count) {
  MQTTClient pub = nullptr;
  Check(MQTTClient_create(&pub, "tcp://127.0.0.1:1883", "kestrin_bench_pub", MQTTCLIENT_PERSISTENCE_NONE, nullptr) ==
            MQTTCLIENT_SUCCESS, "MQTTClient_create");
  std::unique_ptr<MQTTClient, void (*)(MQTTClient*)> guard(&pub, [](MQTTClient* c) {
    MQTTClient_disconnect(*c, 100);
    MQTTClient_destroy(c);
  });
  MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
  opts.cleansession = 1;
  Check(MQTTClient_connect(pub, &opts) == MQTTCLIENT_SUCCESS, "baseline publisher cannot connect");
  std::string doc(189, 'x');
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const std::size_t index = sub.Count();
    MQTTClient_deliveryToken token;
    const auto start = Clock::now();
    Check(MQTTClient_publish(pub, "/rng/roulette/kestrin_live/0/baseline", int(doc.size()), doc.data(), 1, 0,
                             &token) == MQTTCLIENT_SUCCESS, "baseline publish");
    Check(sub.WaitCount(index + 1, start + 5s), "a baseline message did not arrive");
    ms.push_back(Ms(sub.At(index).at - start));
    MQTTClient_waitForCompletion(pub, token, 1000);
    std::this_thread::sleep_for(20ms);
  }
  return ms;
}

class Pty {
 public:
  Pty() {
    char name[256];
    Check(openpty(&master_, &slave_, name, nullptr, nullptr) == 0, "openpty");
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    path_ = name;
  }
  ~Pty() {
    close(master_);
    close(slave_);
  }
  const std::string& Path() const { return path_; }
  // Returns when the last byte has been written.
  Clock::time_point Write(const std::string& bytes) const {
    Check(write(master_, bytes.data(), bytes.size()) == ssize_t(bytes.size()), "pty write");
    return Clock::now();
  }
  // The bridge flushes the line when it makes it raw: a frame is only safe to write after that.
  bool WaitRaw(std::chrono::milliseconds timeout) const {
    const auto end = Clock::now() + timeout;
    for (termios t{}; tcgetattr(slave_, &t) == 0 && t.c_lflag != 0; std::this_thread::sleep_for(2ms))
      if (Clock::now() > end) return false;
    return true;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::string path_;
};

// Frame number i of a run and the document the bridge publishes for it. The fields vary from frame to
// frame so that a document from the wrong frame or a garbled one does not match.
struct Expected {
  std::string frame, document;
  int game;
};

Expected Make(int i, int serial = kSerial) {
  const int phase = i % 4, wheel_speed = (i * 13) % 1000, wheel_dir = i % 2, ball_speed = (i * 7) % 10000,
            ball_dir = (i + 1) % 2, laps = i % 100, game = i % 10000;
  const int win = i % 3 == 0 ? -1 : i % 37;
  char win_text[3] = "  ";
  if (win >= 0) std::snprintf(win_text, sizeof win_text, "%02d", win);
  char frame[64];
  std::snprintf(frame, sizeof frame, "*LIV%04d;%01d;%s;%04d;%01d;%04d;%01d;%04d;%04d;00\r\n", serial, phase, win_text,
                wheel_speed, wheel_dir, ball_speed, ball_dir, laps, game);
  auto field = [](const char* key, int value, bool last = false) {
    return std::string("\t\"") + key + "\" : " + std::to_string(value) + (last ? "\n" : ",\n");
  };
  std::string doc = "{\n" + field("ball direction", ball_dir) + field("ball laps count", laps) +
                    field("ball speed", ball_speed) + field("error flag", 0) + field("game id", game) +
                    field("phase", phase) + field("wheel direction", wheel_dir) + field("wheel speed", wheel_speed) +
                    field("win number", win, true) + "}\n";
  return {frame, doc, game};
}

// Message index `index` must be the document of frame i, on the bridge's topic with QoS 1.
void Verify(Subscriber& sub, std::size_t index, int i, const std::string& topic = kTopic) {
  const Subscriber::Message m = sub.At(index);
  const Expected e = Make(i);
  Check(m.topic == topic && m.qos == 1 && m.payload == e.document,
        "message " + std::to_string(index) + " is not the document of game " + std::to_string(e.game) +
            " (lost, reordered or corrupted); got on " + m.topic + ":\n" + m.payload);
}

// Per thread of a process (/proc/PID/task/*): nanoseconds on CPU and times scheduled in (schedstat's
// first and third fields), and the thread's name.
struct ThreadCpu {
  std::uint64_t ns = 0, slices = 0;
  std::string name;
};
using CpuSample = std::map<int, ThreadCpu>;

CpuSample ReadCpu(pid_t pid) {
  CpuSample s;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  Check(d != nullptr, "cannot read " + dir);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ThreadCpu t;
    std::uint64_t wait;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    std::ifstream(dir + "/" + e->d_name + "/comm") >> t.name;
    if (in >> t.ns >> wait >> t.slices) s[std::atoi(e->d_name)] = t;
  }
  closedir(d);
  return s;
}

// Per-thread growth from a to b, in the order of thread ids; warns when a thread ended in between
// (its time is then missing).
std::vector<std::pair<int, ThreadCpu>> CpuDelta(const CpuSample& a, const CpuSample& b, const char* what) {
  std::vector<std::pair<int, ThreadCpu>> delta;
  for (const auto& [tid, t] : a)
    if (!b.count(tid)) std::printf("warning: thread %d ended during the %s interval; its CPU is not counted\n", tid, what);
  for (const auto& [tid, t] : b) {
    ThreadCpu d = t;
    if (auto it = a.find(tid); it != a.end()) d.ns -= it->second.ns, d.slices -= it->second.slices;
    delta.push_back({tid, d});
  }
  return delta;
}

double TotalNs(const std::vector<std::pair<int, ThreadCpu>>& delta) {
  double ns = 0;
  for (const auto& [tid, t] : delta) ns += double(t.ns);
  return ns;
}

long StatusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  throw Failure("no " + key + " in /proc/PID/status");
}

double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  std::size_t k = std::size_t(q * double(v.size() - 1) + 0.5);
  return v[std::min(k, v.size() - 1)];
}

struct Options {
  int frames = 1000, interval_ms = 200, idle_s = 10, burst = 50, shutdown_runs = 5;
};

// A bridge on its own pseudo-terminal, connected, idle after its first frame (number first_frame) and
// prompting for ENTER. Its console is a pseudo-terminal (console_pty) or a pipe; its wheel has the serial
// given, its own client identifier and topic.
struct Bridge {
  Pty pty;
  Child child;
  int serial;
  std::string topic;
  // With service, the service entry kestrin_bridged, which prompts for nothing.
  Bridge(Subscriber& sub, int first_frame, bool console_pty = true, int wheel = kSerial, bool service = false)
      : child({service ? KESTRIN_BRIDGED_PATH : KESTRIN_BRIDGE_PATH, pty.Path()}, console_pty),
        serial(wheel),
        topic("/rng/roulette/kestrin_live/" + std::to_string(wheel) + "/gameStatus") {
    Check(child.WaitLine("Port je odprt:" + pty.Path(), 5000ms) >= 0, "the bridge did not open the port");
    Check(pty.WaitRaw(5000ms), "the bridge did not set the line raw");
    const std::size_t before = sub.Count();
    pty.Write(Make(first_frame, serial).frame);
    Check(child.WaitLine("MQTT connected", 10000ms) >= 0, "the bridge did not connect");
    Check(sub.WaitCount(before + 1, Clock::now() + 5s), "the first document did not arrive");
    Verify(sub, before, first_frame, topic);
    // The bridge reads standard input only once it has prompted (a second after it connected).
    if (!service) Check(child.WaitLine("Press ENTER to exit...", 5000ms) >= 0, "the bridge did not prompt for ENTER");
  }
  // Presses ENTER; returns the time until the process ended.
  Clock::duration Shutdown() {
    const std::size_t from = child.LineCount();
    const auto start = Clock::now();
    child.Write("\n");
    Check(child.WaitExit(10000ms), "the bridge did not exit within 10 s of ENTER");
    Check(child.Status() == 0 && child.WaitLine("done", 1000ms, from) >= 0, "the bridge did not shut down cleanly");
    last_shutdown_lines.clear();
    for (const auto& l : child.Lines())
      if (l.at >= start) last_shutdown_lines.push_back({l.at - start, l.text});
    return child.ExitTime() - start;
  }
  std::vector<std::pair<Clock::duration, std::string>> last_shutdown_lines;
};

// The floor: kestrin_floor on a pseudo-terminal of its own, connected; it publishes on topic.
struct Floor {
  Pty pty;
  std::string topic = "/rng/roulette/kestrin_live/floor/gameStatus";
  Child child{{KESTRIN_FLOOR_PATH, pty.Path(), topic, "kestrin_floor"}};
  Floor() {
    Check(child.WaitLine("connected", 10000ms) >= 0, "the least publisher did not connect");
    Check(pty.WaitRaw(5000ms), "the least publisher did not set the line raw");
  }
};

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}

void Row(const char* name, const std::string& value, const char* target, bool met, const char* python) {
  std::printf("%-34s %-26s %-12s %-5s %s\n", name, value.c_str(), target, met ? "yes" : "NO", python);
}

std::string Fmt(const char* format, double a, double b = 0) {
  char buf[96];
  std::snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

int Run(const Options& o) {
  utsname u{};
  uname(&u);
  std::printf("machine: %ld x %s, Linux %s\n", sysconf(_SC_NPROCESSORS_ONLN), CpuModel().c_str(), u.release);
  std::printf("bridge:  %s\n\n", KESTRIN_BRIDGE_PATH);
  std::fflush(stdout);

  Broker broker;
  Subscriber sub;
  std::printf("broker baseline...\n");
  std::fflush(stdout);
  const std::vector<double> baseline = BrokerBaseline(sub, 200);
  int next = 1;  // frame number, and game id modulo 10000
  auto bridge = std::make_unique<Bridge>(sub, next++);
  const pid_t pid = bridge->child.Pid();
  std::this_thread::sleep_for(1s);

  std::printf("idle for %d s...\n", o.idle_s);
  std::fflush(stdout);
  CpuSample c0 = ReadCpu(pid);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.idle_s));
  CpuSample c1 = ReadCpu(pid);
  const double idle_wall_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  const auto idle_threads = CpuDelta(c0, c1, "idle");
  const double idle_cpu_ns = TotalNs(idle_threads);
  const double idle_pct = 100.0 * idle_cpu_ns / idle_wall_ns;

  // Beside it, fed the same frames in turn: the bridge with its console on a pipe, and the floor.
  auto piped = std::make_unique<Bridge>(sub, next++, /*console_pty=*/false, kSerial + 1);
  // The service entry with its journal (in a directory of the run's own) and, beside it, without one.
  char journal_dir[] = "/tmp/kestrin-bench-journal-XXXXXX";
  Check(mkdtemp(journal_dir) != nullptr, "no directory for the journal");
  setenv("KESTRIN_JOURNAL_DIRECTORY", journal_dir, 1);
  auto service = std::make_unique<Bridge>(sub, next++, /*console_pty=*/false, kSerial + 3, /*service=*/true);
  // And with a box key: what signing and chaining cost, against the same service entry unsigned.
  const std::string key_path = std::string(journal_dir) + "/box.key";
  std::ofstream(key_path) << "-----BEGIN PRIVATE KEY-----\n"
                             "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
                             "-----END PRIVATE KEY-----\n";
  setenv("KESTRIN_BOX_KEY", key_path.c_str(), 1);
  auto signing = std::make_unique<Bridge>(sub, next++, /*console_pty=*/false, kSerial + 5, /*service=*/true);
  unsetenv("KESTRIN_BOX_KEY");
  setenv("KESTRIN_JOURNAL_DIRECTORY", "none", 1);
  auto unjournaled = std::make_unique<Bridge>(sub, next++, /*console_pty=*/false, kSerial + 4, /*service=*/true);
  unsetenv("KESTRIN_JOURNAL_DIRECTORY");
  auto floor = std::make_unique<Floor>();
  struct Side {
    const char* name;
    const Pty* pty;
    pid_t pid;
    int serial;
    std::string topic;
    std::vector<double> latency;
    CpuSample c0, c1;
    std::vector<std::pair<int, ThreadCpu>> threads;
  };
  std::vector<Side> sides = {
      {"bridge, console on a pseudo-terminal", &bridge->pty, pid, kSerial, bridge->topic, {}, {}, {}, {}},
      {"bridge, console on a pipe", &piped->pty, piped->child.Pid(), piped->serial, piped->topic, {}, {}, {}, {}},
      {"service entry, output on a pipe", &service->pty, service->child.Pid(), service->serial, service->topic,
       {}, {}, {}, {}},
      {"service entry without its journal", &unjournaled->pty, unjournaled->child.Pid(), unjournaled->serial,
       unjournaled->topic, {}, {}, {}, {}},
      {"service entry, signing and chaining", &signing->pty, signing->child.Pid(), signing->serial, signing->topic,
       {}, {}, {}, {}},
      {"floor: least publisher, same library", &floor->pty, floor->child.Pid(), kSerial + 2, floor->topic, {}, {}, {}, {}}};
  std::this_thread::sleep_for(500ms);

  std::printf("%d frames %d ms apart, to each of the bridge, the bridge with its console on a pipe, the service\n"
              "entry and the floor...\n",
              o.frames, o.interval_ms);
  std::fflush(stdout);
  std::vector<double>& latency = sides[0].latency;
  std::vector<double> to_console;
  struct Slow {
    double latency, report, puback;
    int game;
  };
  std::vector<Slow> frames;
  // The bridge's console lines are matched with its frames after the run: it writes a frame's lines
  // together, up to a quarter of a second later.
  struct Sent {
    Clock::time_point written;
    int frame;
    std::size_t line;
  };
  std::vector<Sent> sent;
  for (Side& side : sides) side.c0 = ReadCpu(side.pid);
  t0 = Clock::now();
  for (int k = 0; k < o.frames; ++k, ++next) {
    const auto start = Clock::now();
    // In turn, each starting the round by turns, so that none is always first after the others' work.
    for (std::size_t j = 0; j < sides.size(); ++j) {
      Side& side = sides[(std::size_t(k) + j) % sides.size()];
      const std::size_t index = sub.Count(), line = bridge->child.LineCount();
      const auto written = side.pty->Write(Make(next, side.serial).frame);
      Check(sub.WaitCount(index + 1, written + 5s),
            std::string(side.name) + ": the document of game " + std::to_string(Make(next).game) +
                " did not arrive within 5 s (" + std::to_string(k) + " of " + std::to_string(o.frames) + " arrived)");
      Verify(sub, index, next, side.topic);
      side.latency.push_back(Ms(sub.At(index).at - written));
      if (&side == &sides[0]) sent.push_back({written, next, line});
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(o.interval_ms));
  }
  for (Side& side : sides) {
    side.c1 = ReadCpu(side.pid);
    side.threads = CpuDelta(side.c0, side.c1, side.name);
  }
  const double run_wall_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  const auto& run_threads = sides[0].threads;
  bridge->child.WaitLine("Raw data: " + Make(sent.back().frame).frame.substr(0, 40), 1000ms, sent.back().line);
  const auto console_lines = bridge->child.Lines();
  for (std::size_t k = 0; k < sent.size(); ++k) {
    // When the bridge printed the frame it read (after reading and decoding it, before publishing),
    // and the line it prints when the broker's PUBACK reaches it, as seen by this process's reader.
    const std::string raw = "Raw data: " + Make(sent[k].frame).frame.substr(0, 40);
    double report = -1, puback = -1;
    for (std::size_t i = sent[k].line; i < console_lines.size() && puback < 0; ++i) {
      if (report < 0 && console_lines[i].text.find(raw) != std::string::npos)
        to_console.push_back(report = Ms(console_lines[i].at - sent[k].written));
      else if (report >= 0 && console_lines[i].text.find("delivery confirmed") != std::string::npos)
        puback = Ms(console_lines[i].at - sent[k].written);
    }
    frames.push_back({latency[k], report, puback, Make(sent[k].frame).game});
  }
  const double run_cpu_ns = TotalNs(run_threads);
  piped.reset();
  service.reset();
  unjournaled.reset();
  signing.reset();
  std::system((std::string("rm -rf ") + journal_dir).c_str());
  floor.reset();
  const double cpu_per_frame = run_cpu_ns / o.frames / 1e6;
  const double cpu_per_frame_net = (run_cpu_ns - idle_cpu_ns / idle_wall_ns * run_wall_ns) / o.frames / 1e6;

  std::printf("%d frames in one write...\n", o.burst);
  std::fflush(stdout);
  std::string burst;
  const int burst_first = next;
  for (int k = 0; k < o.burst; ++k) burst += Make(next++).frame;
  const std::size_t burst_index = sub.Count();
  const auto burst_written = bridge->pty.Write(burst);
  const bool burst_all = sub.WaitCount(burst_index + std::size_t(o.burst), burst_written + o.burst * 150ms + 10s);
  Check(burst_all, "burst: only " + std::to_string(sub.Count() - burst_index) + " of " + std::to_string(o.burst) +
                       " documents arrived");
  std::vector<double> gaps;
  for (int k = 0; k < o.burst; ++k) {
    Verify(sub, burst_index + std::size_t(k), burst_first + k);
    if (k > 0) gaps.push_back(Ms(sub.At(burst_index + std::size_t(k)).at - sub.At(burst_index + std::size_t(k) - 1).at));
  }
  const double burst_s = Ms(sub.At(burst_index + std::size_t(o.burst) - 1).at - burst_written) / 1000;
  std::this_thread::sleep_for(500ms);
  Check(sub.Count() == burst_index + std::size_t(o.burst), "burst: more documents arrived than frames were written");

  const long hwm_kb = StatusKb(pid, "VmHWM"), rss_kb = StatusKb(pid, "VmRSS");
  const int threads = int(ReadCpu(pid).size());

  std::printf("%d shutdowns...\n", o.shutdown_runs);
  std::fflush(stdout);
  std::vector<double> shutdown;
  for (int r = 0; r < o.shutdown_runs; ++r) {
    if (r > 0) {
      bridge.reset();
      bridge = std::make_unique<Bridge>(sub, next++);
      std::this_thread::sleep_for(500ms);
    }
    shutdown.push_back(Ms(bridge->Shutdown()));
  }

  const double med = Percentile(latency, 0.5), p99 = Percentile(latency, 0.99),
               max = *std::max_element(latency.begin(), latency.end());
  const double sd_med = Percentile(shutdown, 0.5), sd_max = *std::max_element(shutdown.begin(), shutdown.end());
  const double burst_floor = (o.burst - 1) * 0.150;
  std::printf("\nAll %d + %d documents arrived in order and exactly as expected.\n\n", o.frames, o.burst);
  std::printf("%-34s %-26s %-12s %-5s %s\n", "figure", "measured", "target", "met", "Python bridge");
  std::printf("%s\n", std::string(96, '-').c_str());
  Row("latency median", Fmt("%.3f ms", med), "< 0.5 ms", med < 0.5, "0.85 ms");
  Row("latency p99", Fmt("%.3f ms", p99), "< 2 ms", p99 < 2, "1.7-4.8 ms");
  Row("latency max", Fmt("%.3f ms", max), "-", true, "-");
  Row("idle CPU (% of one core)", Fmt("%.4f %%", idle_pct), "< 0.02 %", idle_pct < 0.02, "0.03 %");
  Row("CPU per frame (gross)", Fmt("%.3f ms", cpu_per_frame), "< 0.3 ms", cpu_per_frame < 0.3, "0.9 ms");
  Row("CPU per frame (net of idle)", Fmt("%.3f ms", cpu_per_frame_net), "-", true, "-");
  const Side& floor_side = sides.back();
  const double floor_cpu = TotalNs(floor_side.threads) / o.frames / 1e6, floor_med = Percentile(floor_side.latency, 0.5);
  // The console program is held to 1.2 times the floor; the service entry, which is what runs on a
  // box, to 1.3 times.
  const char* names[][2] = {{"CPU per frame / floor's", "latency median - floor's"},
                            {"  console on a pipe", "  console on a pipe"},
                            {"  service entry", "  service entry"}};
  for (std::size_t j = 0; j < 3; ++j) {
    const double ratio = TotalNs(sides[j].threads) / o.frames / 1e6 / floor_cpu;
    const double above = Percentile(sides[j].latency, 0.5) - floor_med;
    const double target = j == 2 ? 1.3 : 1.2;
    Row(names[j][0], Fmt("%.2f", ratio), j == 2 ? "<= 1.3" : "<= 1.2", ratio <= target, "-");
    Row(names[j][1], Fmt("%+.3f ms", above), "<= 0.06 ms", above <= 0.06, "-");
  }
  // The journal's cost: the service entry with it against without it, in the same run.
  const double journal_ratio = TotalNs(sides[2].threads) / TotalNs(sides[3].threads);
  Row("service entry, journal / without", Fmt("%.2f", journal_ratio), "<= 1.1", journal_ratio <= 1.1, "-");
  // Signing and chaining: the signing service entry's CPU less the same entry's unsigned, per document.
  const double signing_us = (TotalNs(sides[4].threads) - TotalNs(sides[2].threads)) / o.frames / 1e3;
  Row("signing and chaining, CPU per document", Fmt("%.1f us", signing_us), "<= 60 us", signing_us <= 60, "-");
  Row("peak resident memory (VmHWM)", Fmt("%.2f MiB", hwm_kb / 1024.0), "< 14 MiB", hwm_kb < 14 * 1024, "21 MiB");
  Row("final resident memory (VmRSS)", Fmt("%.2f MiB", rss_kb / 1024.0), "-", true, "-");
  Row(Fmt("burst of %.0f frames, all arrived", o.burst).c_str(), Fmt("%.3f s (floor %.2f s)", burst_s, burst_floor),
      "< 7.40 s", burst_s < 7.40, "7.41 s");
  Row("shutdown after ENTER, median", Fmt("%.1f ms", sd_med), "< 20 ms", sd_med < 20, "13 ms");
  Row("shutdown after ENTER, max", Fmt("%.1f ms", sd_max), "< 20 ms", sd_max < 20, "-");
  std::printf("\nlatency over %d frames %d ms apart; idle over %.1f s; CPU per frame over the latency run (%.1f s,\n"
              "gross = all CPU / frames, net = minus the idle rate); %d threads before shutdown; shutdown over %d\n"
              "runs (each but the first on a fresh bridge), all of them: ",
              o.frames, o.interval_ms, idle_wall_ns / 1e9, run_wall_ns / 1e9, threads, o.shutdown_runs);
  for (double s : shutdown) std::printf("%.1f ", s);
  std::printf("ms\n\nside by side, the same %d frames to each in turn (gross CPU over the run):\n", o.frames);
  std::printf("  %-38s %12s %15s %15s %12s\n", "", "CPU us/frame", "wake-ups/frame", "latency median", "latency p99");
  for (const Side& side : sides) {
    double slices = 0;
    for (const auto& [tid, t] : side.threads) slices += double(t.slices);
    std::printf("  %-38s %12.1f %15.2f %12.3f ms %9.3f ms\n", side.name, TotalNs(side.threads) / 1e3 / o.frames,
                slices / o.frames, Percentile(side.latency, 0.5), Percentile(side.latency, 0.99));
  }
  std::printf("  per thread (CPU us / wake-ups per frame):\n");
  for (const Side& side : sides) {
    std::printf("    %-38s", side.name);
    for (const auto& [tid, t] : side.threads)
      if (t.slices > 0) std::printf(" %s %.1f/%.2f", t.name.c_str(), t.ns / 1e3 / o.frames, double(t.slices) / o.frames);
    std::printf("\n");
  }
  std::printf("\nwhere the time goes:\n");
  if (!to_console.empty())
    std::printf("  latency: the bridge's console report of a frame (after reading and decoding it, before\n"
                "  publishing) reaches this process a median %.3f ms after the write; the document %.3f ms.\n",
                Percentile(to_console, 0.5), med);
  std::printf("  broker and subscriber alone: a 189-byte QoS 1 message published by this process arrives a\n"
              "  median %.3f ms (p99 %.3f ms) after the publish call.\n",
              Percentile(baseline, 0.5), Percentile(baseline, 0.99));
  std::sort(frames.begin(), frames.end(), [](const Slow& a, const Slow& b) { return a.latency > b.latency; });
  std::printf("  %zu frames took over 1 ms, %zu over 10 ms. The slowest (ms after the write: console report\n"
              "  of the frame / console line of its PUBACK / document at the subscriber):\n",
              std::size_t(std::count_if(latency.begin(), latency.end(), [](double v) { return v > 1; })),
              std::size_t(std::count_if(latency.begin(), latency.end(), [](double v) { return v > 10; })));
  for (std::size_t k = 0; k < std::min<std::size_t>(5, frames.size()); ++k)
    std::printf("    game %4d: %8.3f / %8.3f / %8.3f\n", frames[k].game, frames[k].report, frames[k].puback,
                frames[k].latency);
  if (!gaps.empty())
    std::printf("  burst: documents %.3f ms apart (median; min %.3f, max %.3f) against the 150 ms pause.\n",
                Percentile(gaps, 0.5), *std::min_element(gaps.begin(), gaps.end()),
                *std::max_element(gaps.begin(), gaps.end()));
  std::printf("  %-8s %-16s %14s %16s %14s %16s\n", "thread", "name", "idle CPU us/s", "idle wakeups/s",
              "CPU us/frame", "wakeups/frame");
  for (const auto& [tid, t] : run_threads) {
    ThreadCpu idle;
    for (const auto& [itid, it] : idle_threads)
      if (itid == tid) idle = it;
    std::printf("  %-8d %-16s %14.2f %16.2f %14.2f %16.2f\n", tid, t.name.c_str(), idle.ns / idle_wall_ns * 1e6,
                double(idle.slices) / idle_wall_ns * 1e9, t.ns / 1e3 / o.frames, double(t.slices) / o.frames);
  }
  std::printf("console lines of the last shutdown, time after ENTER:\n");
  for (const auto& [at, text] : bridge->last_shutdown_lines) {
    std::string t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    std::printf("  %8.3f ms  %s\n", Ms(at), t.c_str());
  }
  std::printf("  %8.3f ms  (process exit)\n", shutdown.back());
  return 0;
}

int IntArg(const char* text, int min) {
  char* end;
  long v = std::strtol(text, &end, 10);
  if (*end != '\0' || v < min || v > 1000000) throw std::invalid_argument(text);
  return int(v);
}

}  // namespace

int main(int argc, char* argv[]) {
  Options o;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      auto value = [&] { return i + 1 < argc ? argv[++i] : throw std::invalid_argument(a + " needs a value"); };
      if (a == "--frames") o.frames = IntArg(value(), 1);
      else if (a == "--interval-ms") o.interval_ms = IntArg(value(), 160);
      else if (a == "--idle-s") o.idle_s = IntArg(value(), 1);
      else if (a == "--burst") o.burst = IntArg(value(), 1);
      else if (a == "--shutdowns") o.shutdown_runs = IntArg(value(), 1);
      else {
        std::printf("usage: kestrin_bench [--frames N(1000)] [--interval-ms MS(200, >=160)] [--idle-s S(10)]\n"
                    "                     [--burst N(50)] [--shutdowns N(5)]\n"
                    "Run it in a network namespace of its own (bench/run does): it starts mosquitto on port 1883.\n");
        return a == "--help" ? 0 : 2;
      }
    }
  } catch (const std::invalid_argument& e) {
    std::printf("bad argument: %s\n", e.what());
    return 2;
  }
  try {
    return Run(o);
  } catch (const Failure& e) {
    std::printf("\nFAILED, could not measure: %s\n", e.what());
    return 1;
  }
}
