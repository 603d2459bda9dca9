// The built bridge, driven from outside: its command line, console, signals, a real broker and a
// pseudo-terminal as the wheel's port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <json/json.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "harness.h"
#include "kestrin_console.h"
#include "kestrin_signature.h"

namespace {

using namespace kt;

const std::string kFrame = Frame(42, 2, "  ", 250, 1, 900, 0, 12, 123, 0);
const std::string kDocument =
    "{\n\t\"ball direction\" : 0,\n\t\"ball laps count\" : 12,\n\t\"ball speed\" : 900,\n"
    "\t\"error flag\" : 0,\n\t\"game id\" : 123,\n\t\"phase\" : 2,\n\t\"wheel direction\" : 1,\n"
    "\t\"wheel speed\" : 250,\n\t\"win number\" : -1\n}\n";
const std::string kTopic = "/rng/roulette/kestrin_live/42/gameStatus";
const std::string kShutdownLines =
    "\nDestroying control layer class instance... Successful disconnection\nDisconnected\n"
    "kestrin_control: Waiting for thread to finish.\nkestrin_control: Thread terminated.\ndone\n";

std::string GameFrame(int game) { return Frame(42, 1, "17", 300, 0, 1200, 1, 3, game, 0); }

// Position of each text in out, in the order given; fails the test when one is missing or out of order.
void ExpectInOrder(const std::string& out, const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const auto& text : texts) {
    std::size_t found = out.find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n--- output:\n" << out;
    at = found + text.size();
  }
}

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Broker, subscriber, a wheel pty in a distinctive non-raw mode, and the bridge on it.
class BridgeTest : public ::testing::Test {
 protected:
  void StartBroker() {
    broker_ = std::make_unique<Broker>();
    ASSERT_TRUE(broker_->Start());
    subscriber_ = std::make_unique<Subscriber>();
    ASSERT_TRUE(subscriber_->Ready(5000ms));
  }
  // The console program on the pty, or the program given (the service entry).
  void StartBridge(std::vector<std::string> argv = {}, int stdin_mode = kStdinPipe) {
    termios t = pty_.Settings();
    t.c_lflag = ICANON | ECHO;
    t.c_iflag = ICRNL;
    pty_.SetSettings(t);
    before_ = pty_.Settings();
    bridge_ = std::make_unique<Process>(argv.empty() ? Bridge({pty_.Path()}) : argv, stdin_mode);
    ASSERT_TRUE(bridge_->WaitForOutput("Port je odprt:" + pty_.Path() + "\n", 5000ms));
    // The bridge announces the port before it flushes and sets the line: wait for the raw settings,
    // or the first frame may be flushed away.
    ASSERT_TRUE(WaitUntil([&] { return pty_.Settings().c_lflag == 0; }, 5000ms));
  }
  // Sends the start-up frame and waits until the bridge runs.
  void Connect() {
    pty_.Write(kFrame);
    ASSERT_TRUE(bridge_->WaitForOutput("Press ENTER to exit...", 10000ms)) << bridge_->Out();
  }
  void ExpectPortRestored() { EXPECT_TRUE(SameSettings(pty_.Settings(), before_)); }

  Pty pty_;
  termios before_{};
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<Subscriber> subscriber_;
  std::unique_ptr<Process> bridge_;
};

TEST_F(BridgeTest, PublishesEveryFrameExactlyAndShutsDownOnEnter) {
  StartBroker();
  StartBridge();
  Connect();
  pty_.Write(GameFrame(124));
  auto messages = subscriber_->WaitMessages(2, 10000ms);
  ASSERT_EQ(messages.size(), 2u) << bridge_->Out();
  // The frame that opened the port is published first, byte for byte, QoS 1, not retained.
  EXPECT_EQ(messages[0], kTopic + " 1 0 " + Hex(kDocument));
  EXPECT_NE(messages[1].find(Hex("\"game id\" : 124,")), std::string::npos);
  ASSERT_TRUE(bridge_->WaitForOutput("124;00", 5000ms));  // the frame's lines reach the console together
  ASSERT_TRUE(bridge_->WaitForOutput("Published\n", 5000ms, bridge_->Out().rfind("124;00")));

  bridge_->WriteStdin("\n");
  EXPECT_EQ(bridge_->WaitExit(10000ms), 0);
  const std::string out = bridge_->Out();
  ExpectInOrder(out, {"Port je odprt:" + pty_.Path() + "\n", "Successful connection\n", "MQTT connected\n",
                      "\nReceived packet (No error):\n   Raw data: " + kFrame,
                      "Published\n", "Raw data: " + GameFrame(124), "Published\n"});
  // The delivery line comes from the library's thread and may precede the waiting line.
  const std::size_t published = out.find("Published\n");
  EXPECT_LT(out.find("Waiting for publication on topic " + kTopic + " for client with ClientID: 0042\n"), published);
  EXPECT_LT(out.find("Message with token value 1 delivery confirmed\n"), published);
  EXPECT_NE(out.find("Press ENTER to exit..."), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - kShutdownLines.size()), kShutdownLines);
  EXPECT_TRUE(WaitUntil([&] { return broker_->Log().find(" as 0042 (") != std::string::npos; }, 5000ms))
      << broker_->Log();
  ExpectPortRestored();
}

TEST_F(BridgeTest, FramesBackToBackArePublishedInOrderAndACutFrameCostsNoOther) {
  StartBroker();
  StartBridge();
  Connect();
  // One frame in ten cut short (the wheel's line dropped bytes): every good frame is still published.
  std::string frames;
  for (int i = 0; i < 30; ++i) frames += i % 10 == 3 ? GameFrame(200 + i).substr(0, 20) : GameFrame(200 + i);
  pty_.Write(frames);
  auto messages = subscriber_->WaitMessages(28, 15000ms);
  ASSERT_EQ(messages.size(), 28u) << bridge_->Out();
  for (int i = 0, at = 1; i < 30; ++i) {
    if (i % 10 == 3) continue;
    EXPECT_NE(messages[at++].find(Hex("\"game id\" : " + std::to_string(200 + i) + ",")), std::string::npos);
  }
  // A storm of start bytes is noise that holds back no good frame: 476 malformed frames take no pause
  // (at one pass each they took 71 s).
  pty_.Write(std::string(20000, '*') + GameFrame(300));
  messages = subscriber_->WaitMessages(29, 10000ms);
  ASSERT_EQ(messages.size(), 29u) << bridge_->Out().substr(bridge_->Out().size() - 2000);
  EXPECT_NE(messages[28].find(Hex("\"game id\" : 300,")), std::string::npos);
  bridge_->CloseStdin();
  EXPECT_EQ(bridge_->WaitExit(10000ms), 0);
}

TEST_F(BridgeTest, MalformedFramesAreReportedAndNeverPublished) {
  StartBroker();
  StartBridge();
  // Start-up waits for a well-formed frame: these decide neither the client identifier nor a topic.
  std::string noisy_serial = kFrame;
  noisy_serial.replace(4, 4, "\x80\x1b[2");
  pty_.Write(std::string(42, '*') + noisy_serial);
  Connect();

  std::string garbled_win = Frame(42, 4, "xx", 10, 1, 0, 0, 30, 125, 0);
  std::string bad_field = GameFrame(126);
  bad_field.replace(21, 4, "x?00");
  std::string clear_screen = GameFrame(127);
  clear_screen.replace(4, 4, "\x1b[2J");
  std::string with_nul = GameFrame(128);
  with_nul[30] = '\0';
  const std::string good = Frame(42, 3, "  ", 280, 1, 650, 0, 9, 130, 4);
  pty_.Write(GameFrame(123).substr(0, 20) + GameFrame(124) + garbled_win + bad_field + clear_screen +
             with_nul + good);

  // A frame cut short does not take the one glued to it along: 124 is found at its own start byte.
  auto messages = subscriber_->WaitMessages(3, 10000ms);
  ASSERT_EQ(messages.size(), 3u) << bridge_->Out();
  ASSERT_TRUE(bridge_->WaitForOutput("0130;04", 5000ms));  // the frame's lines reach the console together
  ASSERT_TRUE(bridge_->WaitForOutput("Published\n", 5000ms, bridge_->Out().rfind("0130;04")));
  bridge_->WriteStdin("\n");
  EXPECT_EQ(bridge_->WaitExit(10000ms), 0);

  // Publications keep their order, so nothing malformed went out before the good frame; it carries
  // exactly its own values.
  EXPECT_EQ(messages[0], kTopic + " 1 0 " + Hex(kDocument));
  EXPECT_NE(messages[1].find(Hex("\"game id\" : 124,")), std::string::npos);
  EXPECT_EQ(messages[2], kTopic + " 1 0 " +
                             Hex("{\n\t\"ball direction\" : 0,\n\t\"ball laps count\" : 9,\n"
                                 "\t\"ball speed\" : 650,\n\t\"error flag\" : 4,\n"
                                 "\t\"game id\" : 130,\n\t\"phase\" : 3,\n"
                                 "\t\"wheel direction\" : 1,\n\t\"wheel speed\" : 280,\n"
                                 "\t\"win number\" : -1\n}\n"));
  EXPECT_NE(broker_->Log().find(" as 0042 ("), std::string::npos) << broker_->Log();

  const std::string out = bridge_->Out();
  const std::string malformed = "Malformed frame: not published\n";
  std::size_t count = 0;
  for (std::size_t at = out.find(malformed); at != std::string::npos; at = out.find(malformed, at + 1))
    ++count;
  EXPECT_EQ(count, 7u) << out;
  const std::string glued = GameFrame(123).substr(0, 20) + GameFrame(124).substr(0, 22);
  ExpectInOrder(out, {"Port je odprt", "Raw data: " + std::string(42, '*') + "\n" + malformed,
                      "Raw data: *LIV\\x80\\x1b[2;2;  ;", malformed, "MQTT connected\n",
                      "Raw data: " + glued + "\n" + malformed, "Raw data: " + GameFrame(124),
                      "Published\n", "Raw data: *LIV\\x1b[2J;1;17;", malformed,
                      "Raw data: " + good, "Published\n"});
  // No control byte reaches the console: only line ends.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = out[i];
    const bool line_end = c == '\n' || (c == '\r' && i + 1 < out.size() && out[i + 1] == '\n');
    EXPECT_TRUE(line_end || (c >= 0x20 && c < 0x7F)) << "byte " << int(c) << " at " << i;
  }
}

TEST_F(BridgeTest, BrokerNotRunningEndsStartUpWithThePortRestored) {
  StartBridge();
  pty_.Write(kFrame);
  bridge_->CloseStdin();
  EXPECT_EQ(bridge_->WaitExit(40000ms), 0);
  ExpectInOrder(bridge_->Out(), {"Connect failed, rc ", "MQTT not connected\n", "Press ENTER to exit...",
                                 "\nDestroying control layer class instance... done\n"});
  EXPECT_EQ(bridge_->Out().find("Thread terminated"), std::string::npos);
  ExpectPortRestored();
}

TEST_F(BridgeTest, PublishingResumesSoonAfterBrokerRestartsAndALongOutage) {
  StartBroker();
  StartBridge();
  Connect();
  ASSERT_EQ(subscriber_->WaitMessages(1, 10000ms).size(), 1u);
  std::vector<double> seconds;
  for (int restart = 0; restart < 5; ++restart) {
    const std::size_t from = bridge_->Out().size();
    broker_->Stop();
    ASSERT_TRUE(bridge_->WaitForOutput("Connection lost", 10000ms, from));
    ASSERT_TRUE(broker_->Start());  // true once it accepts connections
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(bridge_->WaitForOutput("Reconnected to the broker\n", 20000ms, from)) << bridge_->Out();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count());
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("reconnected after the broker accepted connections: median %.2f s, max %.2f s\n", seconds[2],
              seconds[4]);
  EXPECT_LT(seconds[2], 5.0);
  const std::size_t from = bridge_->Out().size();
  broker_->Stop();
  ASSERT_TRUE(bridge_->WaitForOutput("Connection lost, cause: ", 10000ms, from));
  const std::size_t lost = bridge_->Out().find("Connection lost, cause: ", from);
  // Frames while the broker is down are held in the link, said once.
  pty_.Write(GameFrame(300));
  ASSERT_TRUE(bridge_->WaitForOutput("The broker is away; the frames from " + pty_.Path() +
                                     " are held until it is back\n", 10000ms));
  std::this_thread::sleep_for(40s);
  StartBroker();
  // Attempts are at most a few seconds apart, so the first frames after the broker's return get through.
  int game = 301;
  bool delivered = WaitUntil([&] {
    pty_.Write(GameFrame(game++));
    return !subscriber_->WaitMessages(1, 500ms).empty();
  }, 9000ms);
  EXPECT_TRUE(delivered) << bridge_->Out();
  bridge_->WriteStdin("\n");
  EXPECT_EQ(bridge_->WaitExit(10000ms), 0);
  const std::string since = bridge_->Out().substr(lost);
  // One line when the connection is back, none for attempts that were never made, and no start-up lines.
  EXPECT_EQ(since.find("Reconnected to the broker\n"), since.rfind("Reconnected to the broker\n"));
  EXPECT_NE(since.find("Reconnected to the broker\n"), std::string::npos);
  for (const char* stray : {"Reconnect failed", "Connect failed", "Successful connection", "Failed to start"})
    EXPECT_EQ(since.find(stray), std::string::npos) << stray;
  // The held frame is published first once the broker is back, and reported only then.
  ExpectInOrder(since, {"are held until it is back\n", "Reconnected to the broker\n", "Raw data: " + GameFrame(300),
                        "delivery confirmed\n", "Published\n"});
  // The reconnect speaks MQTT 3.1.1.
  EXPECT_NE(broker_->Log().find(" as 0042 (p2,"), std::string::npos) << broker_->Log();
}

TEST_F(BridgeTest, AStalledConsoleHoldsUpNeitherPublishingNorShutdown) {
  StartBroker();
  StartBridge();
  // Past the queue's bound: 400 malformed frames read at start-up, 4 lines each, while nothing reads.
  bridge_->StallOutput(true);
  std::string flood;
  for (int game = 0; game < 400; ++game) flood += GameFrame(game);
  for (std::size_t at = 8; at < flood.size(); at += 42) flood[at] = 'x';  // no ';' where one belongs
  // Then the start-up frame: the bridge connects while its console is still stalled.
  pty_.Write(flood + kFrame);
  ASSERT_TRUE(WaitUntil([&] { return broker_->Log().find(" as 0042 (") != std::string::npos; }, 10000ms));
  std::this_thread::sleep_for(500ms);
  bridge_->StallOutput(false);
  ASSERT_TRUE(bridge_->WaitForOutput("Press ENTER to exit...", 10000ms)) << bridge_->Out();
  // A notice in each gap's place (the first after the lines the pipe and the queue held; a writer that
  // took its batch while the flood still came may open a second), together counting every line.
  const std::string seg = bridge_->Out().substr(0, bridge_->Out().find("Successful connection"));
  const std::size_t at = seg.find("Console output stalled; ");
  ASSERT_NE(at, std::string::npos) << seg;
  EXPECT_GT(std::count(seg.begin(), seg.begin() + at, '\n'), static_cast<long>(console::kQueueLines));
  long nDropped = 0, nNotices = 0;
  for (std::size_t gap = at; gap != std::string::npos; gap = seg.find("Console output stalled; ", gap + 1)) {
    nDropped += std::atol(seg.c_str() + gap + 24);
    ++nNotices;
  }
  // Every line shown or counted, less "Port je odprt" and the notices; the start-up frame's own lines (6)
  // may come while a gap is open too.
  const long total = std::count(seg.begin(), seg.end(), '\n') - 1 - nNotices + nDropped;
  EXPECT_TRUE(total >= 400 * 4 && total <= 400 * 4 + 6) << total << " with " << nNotices << " notices";
  // The frame lines gave way; the events that came after them, during the stall, were kept.
  ExpectInOrder(bridge_->Out(), {"Console output stalled; ", "Successful connection\n", "MQTT connected\n"});
  ASSERT_EQ(subscriber_->WaitMessages(1, 10000ms).size(), 1u);
  bridge_->StallOutput(true);
  // Far more console output than the stalled pipe holds.
  for (int game = 500; game < 540; ++game) pty_.Write(GameFrame(game));
  EXPECT_EQ(subscriber_->WaitMessages(41, 30000ms).size(), 41u);
  bridge_->Signal(SIGTERM);
  ASSERT_TRUE(WaitUntil([&] { return pty_.Settings().c_lflag == before_.c_lflag; }, 10000ms));
  bridge_->StallOutput(false);
  EXPECT_EQ(bridge_->WaitExit(10000ms), 0);
  // Nothing was lost or reordered on the way to the console.
  std::vector<std::string> raw;
  for (int game = 500; game < 540; ++game) raw.push_back("Raw data: " + GameFrame(game));
  ExpectInOrder(bridge_->Out(), raw);
  // Forty frames at once are more than two seconds of passes: said once, and when they are done.
  ExpectInOrder(bridge_->Out(),
                {"Behind the wheel by about ", "Caught up with the wheel on " + pty_.Path() + "\n"});
  const std::string out = bridge_->Out();
  EXPECT_EQ(out.substr(out.size() - kShutdownLines.size()), kShutdownLines);
}

TEST_F(BridgeTest, ShutdownOnASilentLineIsPrompt) {
  StartBroker();
  StartBridge();
  Connect();
  ASSERT_EQ(subscriber_->WaitMessages(1, 10000ms).size(), 1u);
  bridge_->WriteStdin("\n");
  EXPECT_EQ(bridge_->WaitExit(5000ms), 0);
  ExpectPortRestored();
}

TEST_F(BridgeTest, ShutdownWhileTheBrokerIsGoneSkipsTheDisconnectWait) {
  StartBroker();
  StartBridge();
  Connect();
  broker_->Stop();
  ASSERT_TRUE(bridge_->WaitForOutput("Connection lost", 10000ms));
  bridge_->WriteStdin("\n");
  EXPECT_EQ(bridge_->WaitExit(5000ms), 0);
  ExpectInOrder(bridge_->Out(), {"Destroying control layer class instance... ", "No connection to the broker to close\n",
                                 "kestrin_control: Waiting for thread to finish.\n",
                                 "kestrin_control: Thread terminated.\n", "done\n"});
  ExpectPortRestored();
}

TEST_F(BridgeTest, ShutdownWhileAPublishWaitsOnAFrozenBroker) {
  StartBroker();
  StartBridge();
  Connect();
  ASSERT_EQ(subscriber_->WaitMessages(1, 10000ms).size(), 1u);
  std::string log = broker_->Log();
  // Freeze the broker: the publish below gets no answer.
  ASSERT_EQ(std::system("pkill -STOP -x mosquitto"), 0);
  std::size_t from = bridge_->Out().size();
  pty_.Write(GameFrame(400));
  ASSERT_TRUE(bridge_->WaitForOutput("Waiting for publication", 5000ms, from));
  bridge_->WriteStdin("\n");
  EXPECT_EQ(bridge_->WaitExit(15000ms), 0);
  std::system("pkill -CONT -x mosquitto");
  ExpectPortRestored();
}

TEST_F(BridgeTest, TermIntAndHupSignalsShutDownInOrder) {
  StartBroker();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    StartBridge();
    Connect();
    bridge_->Signal(sig);
    EXPECT_EQ(bridge_->WaitExit(10000ms), 0) << "signal " << sig;
    const std::string out = bridge_->Out();
    ASSERT_GE(out.size(), kShutdownLines.size());
    EXPECT_EQ(out.substr(out.size() - kShutdownLines.size()), kShutdownLines);
    ExpectPortRestored();
  }
}

TEST_F(BridgeTest, NamedSilentDeviceKeepsWaitingAndASignalEndsStartUp) {
  StartBridge();
  // Longer than a discovery probe: a named device is waited for as long as it takes.
  std::this_thread::sleep_for(3500ms);
  EXPECT_TRUE(bridge_->Running());
  EXPECT_EQ(bridge_->Out(), "Port je odprt:" + pty_.Path() + "\n");
  bridge_->Signal(SIGTERM);
  EXPECT_EQ(bridge_->WaitExit(5000ms), 0);
  ExpectInOrder(bridge_->Out(), {"Press ENTER to exit...", "\nDestroying control layer class instance... done\n"});
  ExpectPortRestored();
}

// A datagram socket in the abstract namespace standing in for systemd's notification socket; the
// programs started while it exists find it in NOTIFY_SOCKET.
class NotifySocket {
 public:
  NotifySocket() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const std::string name = "kestrin-notify-" + std::to_string(getpid());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(sa_family_t) + 1 + name.size()), 0);
    setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
  }
  // Waits for a notification holding text; every notification received on the way is kept.
  bool WaitFor(const std::string& text, Ms timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!Received(text)) {
      const auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now()).count();
      pollfd fd = {fd_, POLLIN, 0};
      if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0) return Received(text);
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) messages_.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  bool Received(const std::string& text) const {
    for (const auto& m : messages_)
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
  std::string All() const {
    std::string all;
    for (const auto& m : messages_) all += m + "\n--\n";
    return all;
  }

 private:
  int fd_ = -1;
  std::vector<std::string> messages_;
};

TEST_F(BridgeTest, ServiceEntryIgnoresStandardInputNotifiesAndStopsInOrderOnSigterm) {
  StartBroker();
  NotifySocket notify;
  StartBridge(Bridged({pty_.Path()}), kStdinNull);
  ASSERT_TRUE(notify.WaitFor("STATUS=Waiting for the first frame on " + pty_.Path(), 5000ms)) << notify.All();
  pty_.Write(kFrame);
  ASSERT_TRUE(notify.WaitFor("READY=1", 10000ms)) << bridge_->Out();
  ASSERT_EQ(subscriber_->WaitMessages(1, 10000ms).size(), 1u) << bridge_->Out();
  // Well past the moment the console program would end on its empty standard input.
  std::this_thread::sleep_for(1500ms);
  pty_.Write(GameFrame(124));
  ASSERT_EQ(subscriber_->WaitMessages(2, 10000ms).size(), 2u) << bridge_->Out();
  EXPECT_TRUE(notify.WaitFor("; frames since start: 2 published, 0 dropped", 5000ms)) << notify.All();
  EXPECT_TRUE(notify.Received("STATUS=Publishing wheel 0042 to tcp://")) << notify.All();
  EXPECT_FALSE(notify.Received("STOPPING=1"));

  bridge_->Signal(SIGTERM);
  EXPECT_EQ(bridge_->WaitExit(10000ms), 0);
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", 1000ms));
  const std::string out = bridge_->Out();
  EXPECT_EQ(out.find("Press ENTER"), std::string::npos);
  ASSERT_GE(out.size(), kShutdownLines.size());
  EXPECT_EQ(out.substr(out.size() - kShutdownLines.size() + 1), kShutdownLines.substr(1));
  ExpectPortRestored();
}

TEST_F(BridgeTest, OnlyTheServiceEntryPublishesAStatusAndLeavesAWill) {
  StartBroker();
  Subscriber all({"-h", "127.0.0.1"}, "#");
  ASSERT_TRUE(all.Ready(5000ms));
  StartBridge();
  Connect();
  ASSERT_TRUE(bridge_->WaitForOutput("Published\n", 5000ms));
  bridge_->Signal(SIGKILL);  // a will would speak now
  bridge_->WaitExit(5000ms);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(all.WaitMessages(0, 0ms), std::vector<std::string>{kTopic + " 1 0 " + Hex(kDocument)});

  StartBridge(Bridged({pty_.Path()}), kStdinNull);
  pty_.Write(kFrame);
  const std::string status = "/rng/roulette/kestrin_live/42/bridgeStatus 1 ";
  auto has = [&](const std::string& text) {
    return WaitUntil([&] {
      for (const auto& m : all.WaitMessages(0, 0ms))
        if (m.rfind(status, 0) == 0 && m.find(Hex(text)) != std::string::npos) return true;
      return false;
    }, 10000ms);
  };
  ASSERT_TRUE(has("\"state\" : \"publishing\"")) << bridge_->Out();
  bridge_->Signal(SIGKILL);
  bridge_->WaitExit(5000ms);
  EXPECT_TRUE(has("\"state\" : \"offline\""));
  // Retained: a subscriber that comes later still learns it.
  Subscriber later({"-h", "127.0.0.1"}, "/rng/roulette/kestrin_live/+/bridgeStatus");
  const auto retained = later.WaitMessages(1, 5000ms);
  ASSERT_EQ(retained.size(), 1u);
  EXPECT_EQ(retained[0].rfind(status + "1 ", 0), 0u);
  EXPECT_NE(retained[0].find(Hex("\"state\" : \"offline\"")), std::string::npos) << retained[0];
}

// The service entry's documents, as a consumer with MQTT 5 sees them: "seq:N epoch:E captured:T
// [replayed:1]|hexpayload" each, parsed into its properties.
struct TDocument {
  std::map<std::string, std::string> properties;
  std::string hex;
};
std::vector<TDocument> Documents(Process& sub) {
  std::vector<TDocument> docs;
  std::istringstream in(sub.Out());
  for (std::string line; std::getline(in, line);) {
    const std::size_t bar = line.find('|');
    if (bar == std::string::npos) continue;
    TDocument doc{{}, line.substr(bar + 1)};
    std::istringstream words(line.substr(0, bar));
    for (std::string word; words >> word;)
      doc.properties[word.substr(0, word.find(':'))] = word.substr(word.find(':') + 1);
    docs.push_back(doc);
  }
  return docs;
}
std::int64_t WallMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
std::int64_t CapturedMs(const std::string& text) {  // "2026-12-08T23:30:02.125Z"
  std::tm tm{};
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr || std::strlen(rest) != 5 || rest[0] != '.' || rest[4] != 'Z') return 0;
  return timegm(&tm) * 1000LL + std::atoi(rest + 1);
}

// A document's signature checked with the box's public key (RFC 8032's first, as in the signature
// table): its hash H in hex, "" when it does not verify.
constexpr char kBoxPem[] =
    "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";
std::string Verified(ThKestrinKey hKey, const TDocument& doc) {
  const auto& p = doc.properties;
  std::string payload(doc.hex.size() / 2, '\0');
  signature::ParseHex(doc.hex.data(), doc.hex.size(), reinterpret_cast<unsigned char*>(payload.data()),
                      payload.size());
  signature::TDocument d;
  d.pWheel = "42";
  d.nSeq = std::stoull(p.at("seq"));
  d.nEpoch = std::stoull(p.at("epoch"));
  d.pCaptured = p.at("captured").c_str();
  d.pPayload = reinterpret_cast<const unsigned char*>(payload.data());
  d.nPayload = payload.size();
  unsigned char prev[32], sig[64], hash[32];
  std::size_t nSig = 0;
  d.pPrevHash = prev;
  if (p.count("prev") != 0 && signature::ParsePrev(p.at("prev").c_str(), &d.nPrevSeq, prev) != 0) return "";
  if (p.count("sig") == 0 || signature::Base64Decode(p.at("sig").data(), p.at("sig").size(), sig, 64, &nSig) != 0 ||
      signature::VerifyDocument(hKey, d, sig, hash) != 0)
    return "";
  char text[65];
  signature::FormatHex(hash, 32, text, sizeof text);
  return text;
}

// Numbered and timed, payload as ever; then a kill -9 while the broker is away and frames are held:
// at the next start every document after the site's confirmed seq (a retained ledger message) is
// published once more, in order, with its own properties and replayed, before the new frames of the
// next epoch, although the box's broker had acknowledged some of them.
// Signed with the box key and chained, across the restart too; a replayed document is the same
// statement. The site's checkpoints are checked with its key and held to what the box sent.
TEST_F(BridgeTest, ServiceDocumentsAreNumberedAndAKillLosesNoneOfWhatTheSiteLacks) {
  const std::string keys = std::string(std::getenv("KESTRIN_JOURNAL_DIRECTORY")) + "/keys";
  ASSERT_EQ(mkdir(keys.c_str(), 0700), 0);
  std::ofstream(keys + "/box.key") << kBoxPem;
  unsigned char seed[32];
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(i);
  ThKestrinKey hSite = nullptr, hBox = nullptr;
  ASSERT_EQ(signature::InitFromSeed(seed, "site1", &hSite), 0);
  ASSERT_EQ(signature::InitFromPem(kBoxPem, sizeof kBoxPem - 1, "box", &hBox), 0);
  char vkey[256];
  signature::Vkey(hSite, vkey, sizeof vkey);
  std::ofstream(keys + "/site.vkey") << vkey << "\n";
  setenv("KESTRIN_BOX_KEY", (keys + "/box.key").c_str(), 1);
  setenv("KESTRIN_SITE_VKEY", (keys + "/site.vkey").c_str(), 1);
  StartBroker();
  const std::vector<std::string> sub{"stdbuf", "-oL", "mosquitto_sub", "-V", "5", "-h", "127.0.0.1", "-q",
                                     "1", "-t", kTopic, "-F", "%P|%x", "-d"};
  auto props = std::make_unique<Process>(sub);
  ASSERT_TRUE(props->WaitForOutput("SUBACK", 5000ms));
  StartBridge(Bridged({pty_.Path()}), kStdinNull);
  std::vector<std::int64_t> written;
  for (int game = 0; game < 5; ++game) {
    pty_.Write(game == 0 ? kFrame : GameFrame(200 + game));
    written.push_back(WallMs());
    ASSERT_TRUE(WaitUntil([&] { return Documents(*props).size() > std::size_t(game); }, 10000ms))
        << bridge_->Out();
  }
  const std::vector<TDocument> first = Documents(*props);
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first[0].hex, Hex(kDocument));
  for (std::size_t i = 0; i < first.size(); ++i) {
    const auto& p = first[i].properties;
    EXPECT_EQ(p.at("seq"), std::to_string(i + 1));
    EXPECT_EQ(p.at("epoch"), "1");
    EXPECT_EQ(p.count("replayed"), 0u);
    EXPECT_LE(std::abs(CapturedMs(p.at("captured")) - written[i]), 50) << p.at("captured");
    const std::string game = Hex("\"game id\" : " + std::to_string(200 + i));
    if (i > 0) {
      EXPECT_NE(first[i].hex.find(game), std::string::npos);
    }
  }
  // Each links to the one before (none before seq 1).
  std::vector<std::string> hashes;
  for (const TDocument& doc : first) {
    hashes.push_back(Verified(hBox, doc));
    EXPECT_NE(hashes.back(), "");
    EXPECT_EQ(doc.properties.at("key"), "21fe31dfa154a261");
    if (hashes.size() == 1)
      EXPECT_EQ(doc.properties.count("prev"), 0u);
    else
      EXPECT_EQ(doc.properties.at("prev"), std::to_string(hashes.size() - 1) + ":" + hashes[hashes.size() - 2]);
  }

  broker_->Stop();
  for (int game = 5; game < 8; ++game) pty_.Write(GameFrame(200 + game));
  ASSERT_TRUE(bridge_->WaitForOutput("are held until it is back", 10000ms)) << bridge_->Out();
  // Killed well before the journal's next sync: what the bridge read is in the file, the kernel's.
  std::this_thread::sleep_for(300ms);
  bridge_->Signal(SIGKILL);
  bridge_->WaitExit(5000ms);

  ASSERT_TRUE(broker_->Start());
  ASSERT_EQ(std::system("mosquitto_pub -V 5 -h 127.0.0.1 -q 1 -r -t /rng/roulette/kestrin_live/42/ledger"
                        " -m '{\"seq\":3,\"epoch\":1,\"stored\":3}'"), 0);
  props = std::make_unique<Process>(sub);
  ASSERT_TRUE(props->WaitForOutput("SUBACK", 5000ms));
  StartBridge(Bridged({pty_.Path()}), kStdinNull);
  pty_.Write(GameFrame(208));
  ASSERT_TRUE(WaitUntil([&] { return Documents(*props).size() >= 6; }, 10000ms)) << bridge_->Out();
  std::this_thread::sleep_for(500ms);  // nothing more comes
  const std::vector<TDocument> after = Documents(*props);
  ASSERT_EQ(after.size(), 6u) << bridge_->Out();
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& p = after[i].properties;
    EXPECT_EQ(p.at("seq"), std::to_string(i + 4));
    EXPECT_EQ(p.at("epoch"), "1");
    EXPECT_EQ(p.at("replayed"), "1");
    EXPECT_NE(after[i].hex.find(Hex("\"game id\" : " + std::to_string(203 + i))), std::string::npos);
    if (i < 2) {
      EXPECT_EQ(p.at("captured"), first[i + 3].properties.at("captured"));
      EXPECT_EQ(p.at("sig"), first[i + 3].properties.at("sig"));
    }
  }
  // The chain goes on from the journal's newest document, across the kill and the seqs it skipped.
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].properties.at("prev"), std::to_string(i + 3) + ":" + hashes[i + 2]) << i;
    if (i >= 2) hashes.push_back(Verified(hBox, after[i]));  // seq 6 on: hashes[seq - 1]
    EXPECT_EQ(Verified(hBox, after[i]), hashes[i + 3]) << i;
  }
  // The kill left seqs 9 to 1024 reserved: any may have named a document that never reached the disk.
  EXPECT_EQ(after[5].properties.at("seq"), "1025");
  EXPECT_TRUE(bridge_->WaitForOutput("seq 9 to 1024, which may have been published, are skipped", 1000ms));
  EXPECT_EQ(after[5].properties.at("epoch"), "2");
  EXPECT_EQ(after[5].properties.count("replayed"), 0u);
  // A confirmation that is not a ledger's is refused with one line.
  ASSERT_EQ(std::system("mosquitto_pub -h 127.0.0.1 -q 1 -t /rng/roulette/kestrin_live/42/ledger"
                        " -m '{\"seq\":-1}'"), 0);
  EXPECT_TRUE(bridge_->WaitForOutput("/ledger that is not a ledger's (no \"seq\"): ignored\n", 5000ms));

  // A checkpoint of seq 5 with the box's own hash is kept; one with another hash, or signed by
  // another key, is not.
  auto checkpoint = [&](ThKestrinKey hKey, std::int64_t nTimeMs, const std::string& hashHex, int n = 5) {
    signature::TCheckpoint c;
    std::strcpy(c.origin, "site1/kestrin-ledger/wheel/42");
    c.nSize = n;
    signature::ParseHex(hashHex.data(), 64, c.hash, 32);
    c.nTimeMs = nTimeMs;
    char body[512], note[1024];
    std::size_t nBody = 0, nNote = 0;
    signature::FormatCheckpoint(c, body, sizeof body, &nBody);
    signature::SignNote(hKey, body, nBody, note, sizeof note, &nNote);
    Json::Value root;
    root["seq"] = 5;
    root["checkpoint"] = std::string(note, nNote);
    Process pub({"mosquitto_pub", "-h", "127.0.0.1", "-q", "1", "-t", "/rng/roulette/kestrin_live/42/ledger", "-m",
                 Json::FastWriter().write(root)});
    EXPECT_EQ(pub.WaitExit(5000ms), 0);
    return std::string(note, nNote);
  };
  const std::string good = checkpoint(hSite, 1000, hashes[4]);
  const std::string kept = std::string(std::getenv("KESTRIN_JOURNAL_DIRECTORY")) + "/42/checkpoints/newest.note";
  EXPECT_TRUE(WaitUntil([&] { return std::ifstream(kept).good(); }, 5000ms)) << bridge_->Out();
  checkpoint(hSite, 2000, hashes[3]);
  EXPECT_TRUE(bridge_->WaitForOutput("the site's record of wheel 42 at seq 5 differs from what this box sent\n",
                                     5000ms));
  checkpoint(hBox, 3000, hashes[4]);
  EXPECT_TRUE(bridge_->WaitForOutput("whose signature does not verify with the site's key: not accepted\n", 5000ms));
  // A later one that no longer holds seq 5 (a dropped tail), though seq 4 is as sent.
  checkpoint(hSite, 4000, hashes[3], 4);
  EXPECT_TRUE(bridge_->WaitForOutput("the site's record of wheel 42 at seq 5 differs", 5000ms,
                                     bridge_->Out().find("whose signature does not verify")));
  std::stringstream held;
  held << std::ifstream(kept).rdbuf();
  EXPECT_EQ(held.str(), good);
  // The site lacks seq 3 (its confirmation fell from 3 to 2) and its gap 4 to 5: published again at
  // once, without a restart, replayed; a gap of seqs the kill skipped asks for nothing.
  ASSERT_EQ(std::system("mosquitto_pub -V 5 -h 127.0.0.1 -q 1 -r -t /rng/roulette/kestrin_live/42/ledger"
                        " -m '{\"seq\":2,\"gaps\":[[4,5],[20,30]],\"missing\":13}'"), 0);
  ASSERT_TRUE(WaitUntil([&] { return Documents(*props).size() >= 9; }, 5000ms)) << bridge_->Out();
  std::this_thread::sleep_for(500ms);
  const std::vector<TDocument> refilled = Documents(*props);
  ASSERT_EQ(refilled.size(), 9u) << bridge_->Out();
  for (std::size_t i = 6; i < 9; ++i) {
    EXPECT_EQ(refilled[i].properties.at("seq"), std::to_string(i - 3));
    EXPECT_EQ(refilled[i].properties.at("replayed"), "1");
    EXPECT_NE(refilled[i].hex.find(Hex("\"game id\" : " + std::to_string(196 + i))), std::string::npos);
  }
  EXPECT_TRUE(bridge_->WaitForOutput("Publishing again 3 documents of " + pty_.Path() +
                                     " from seq 3 to 5, which the site lacks", 1000ms)) << bridge_->Out();
  bridge_->Signal(SIGTERM);
  EXPECT_EQ(bridge_->WaitExit(10000ms), 0) << bridge_->Out();
  signature::Destroy(hSite);
  signature::Destroy(hBox);
  unsetenv("KESTRIN_BOX_KEY");
  unsetenv("KESTRIN_SITE_VKEY");
}

// A broker in a few lines: CONNACK for CONNECT (`connack_delay` late), PINGRESP for PINGREQ, and no
// PUBACK before `until`. Drop() closes the connection, as a broker restart does; a CONNECT while it is
// Silent() is answered when the silence ends, as a frozen broker does once it runs again.
class WithholdingBroker {
 public:
  explicit WithholdingBroker(std::chrono::steady_clock::time_point until, Ms connack_delay = 0ms)
      : until_(until), connack_delay_ms_(connack_delay.count()) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // after another test's broker
    sockaddr_in addr{AF_INET, htons(1883), {htonl(INADDR_LOOPBACK)}, {}};
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    listen(listen_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~WithholdingBroker() { stop_ = true, thread_.join(), close(listen_); }
  // The game id of each PUBLISH, in the order received.
  std::vector<int> Games() { return std::lock_guard<std::mutex>(mutex_), games_; }
  void Drop() { drop_ = true; }
  // While withholding, no PUBACK is sent (a frozen broker); the ones withheld are lost with the
  // connection.
  void Withhold(bool withhold) { withhold_ = withhold; }
  // From now on CONNACK comes `delay` late, and not before the next `silence` has passed.
  void Silent(Ms silence, Ms delay) {
    silent_until_ = (std::chrono::steady_clock::now() + silence).time_since_epoch().count();
    connack_delay_ms_ = delay.count();
  }

 private:
  void Serve() {
    using Clock = std::chrono::steady_clock;
    int conn = -1;
    std::string in, held;
    auto connack_due = Clock::time_point::max();
    while (!stop_) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {conn, POLLIN, 0}};
      poll(fds, 2, 50);
      ssize_t n = 0;
      char buf[4096];
      if (fds[1].revents && (n = read(conn, buf, sizeof buf)) <= 0) drop_ = true;
      if (fds[0].revents & POLLIN) {
        if (conn >= 0) close(conn);
        conn = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        in.clear(), held.clear(), n = 0, connack_due = Clock::time_point::max();
      } else if (drop_.exchange(false) && conn >= 0) {
        close(conn), conn = -1, in.clear(), held.clear(), n = 0;
      }
      if (n > 0) in.append(buf, static_cast<std::size_t>(n));
      for (std::size_t i = 1, len = 0, shift = 0; i < in.size(); ++i, shift += 7) {
        len |= std::size_t(in[i] & 0x7F) << shift;
        if (in[i] & 0x80) continue;
        if (in.size() < i + 1 + len) break;
        const std::string body = in.substr(i + 1, len);
        const int type = (in[0] >> 4) & 0x0F;
        in.erase(0, i + 1 + len);
        i = 0, len = 0, shift = -7;
        if (type == 1) mqtt5_ = body.size() > 6 && body[6] == 5;
        if (type == 8)  // SUBACK, granted QoS 1 (MQTT 5: no properties)
          Send(conn, std::string(mqtt5_ ? "\x90\x04" : "\x90\x03", 2) + body.substr(0, 2) +
                         std::string(mqtt5_ ? "\0\1" : "\1", mqtt5_ ? 2 : 1));
        if (type == 1)
          connack_due = std::max(Clock::now(), Clock::time_point(Clock::duration(silent_until_.load()))) +
                        Ms(connack_delay_ms_);
        if (type == 12) Send(conn, std::string("\xD0\0", 2));
        if (type != 3) continue;
        const std::size_t topic = (std::size_t(body[0] & 0xFF) << 8) | (body[1] & 0xFF);
        held += "\x40\x02" + body.substr(2 + topic, 2);
        if (body.compare(2 + topic - 11, 11, "/gameStatus") != 0) continue;  // the service's status
        std::lock_guard<std::mutex> lock(mutex_);
        games_.push_back(std::stoi(body.substr(body.find("\"game id\" : ") + 12)));
      }
      if (conn >= 0 && Clock::now() >= connack_due)
        Send(conn, mqtt5_ ? std::string("\x20\x03\0\0\0", 5) : std::string("\x20\x02\0\0", 4)),
            connack_due = Clock::time_point::max();
      if (Clock::now() >= until_ && !withhold_ && !held.empty()) Send(conn, held), held.clear();
    }
    if (conn >= 0) close(conn);
  }
  static void Send(int fd, const std::string& bytes) { EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

  std::chrono::steady_clock::time_point until_;
  std::atomic<long> connack_delay_ms_;
  std::atomic<long long> silent_until_{0};
  int listen_ = -1;
  std::atomic<bool> stop_{false}, drop_{false}, withhold_{false};
  bool mqtt5_ = false;  // the client's CONNECT asked for MQTT 5
  std::mutex mutex_;
  std::vector<int> games_;
  std::thread thread_;
};

// A broker that answers CONNECT 8 s late, at start-up and after a loss: the bridge reaches it both
// times, and the frames of the wait (read from the device meanwhile, held in the link) are all published,
// in order, those of a device that hung up during the wait and was plugged in again too. A broker that
// freezes and is then killed loses none of the frames it did not confirm: they are published again.
TEST_F(BridgeTest, ABrokerSlowToAnswerIsReachedAndFramesWaitForIt) {
  WithholdingBroker broker(std::chrono::steady_clock::now(), 8000ms);
  // The device's path, as udev makes it: a link to the terminal of the moment.
  char dir_template[] = "/tmp/kestrin-slow-XXXXXX";
  const std::string dir = mkdtemp(dir_template), port = dir + "/ttyWHEEL";
  auto point_at = [&](const Pty& pty) {
    EXPECT_EQ(symlink(pty.Path().c_str(), (port + ".new").c_str()), 0);
    EXPECT_EQ(rename((port + ".new").c_str(), port.c_str()), 0);
  };
  point_at(pty_);
  bridge_ = std::make_unique<Process>(Bridge({port}));
  ASSERT_TRUE(bridge_->WaitForOutput("Port je odprt:" + port + "\n", 5000ms));
  ASSERT_TRUE(WaitUntil([&] { return pty_.Settings().c_lflag == 0; }, 5000ms));
  pty_.Write(kFrame);
  // More than the device holds (4 KiB) while the start-up connect waits.
  std::vector<int> expected{123};
  for (int game = 1000; game < 1060; ++game, std::this_thread::sleep_for(50ms))
    pty_.Write(GameFrame(game)), expected.push_back(game);
  // The device hangs up while the connect waits, and comes back.
  unlink(port.c_str());
  pty_.CloseMaster();
  const auto hung_up = std::chrono::steady_clock::now();
  ASSERT_TRUE(bridge_->WaitForOutput("Serial device " + port + " lost; reopening it\n", 5000ms)) << bridge_->Out();
  std::printf("device hung up during the start-up connect: told %.2f s after it\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - hung_up).count());
  Pty replug;
  point_at(replug);
  const std::size_t reopened = bridge_->Out().find(" lost; reopening it\n");
  ASSERT_TRUE(bridge_->WaitForOutput("Port je odprt:" + port + "\n", 5000ms, reopened));
  ASSERT_TRUE(WaitUntil([&] { return replug.Settings().c_lflag == 0; }, 5000ms));
  for (int game = 1060; game < 1120; ++game, std::this_thread::sleep_for(50ms))
    replug.Write(GameFrame(game)), expected.push_back(game);
  ASSERT_TRUE(bridge_->WaitForOutput("MQTT connected\n", 30000ms)) << bridge_->Out();
  EXPECT_LT(reopened, bridge_->Out().find("MQTT connected\n"));
  ASSERT_TRUE(WaitUntil([&] { return broker.Games().size() == expected.size(); }, 90000ms)) << bridge_->Out();
  EXPECT_EQ(broker.Games(), expected);
  // Frozen: the first frame is given up on after 10 s and the next one waits; then killed.
  broker.Withhold(true);
  const std::size_t from = bridge_->Out().size();
  for (int game = 2000; game < 2010; ++game) replug.Write(GameFrame(game)), expected.push_back(game);
  ASSERT_TRUE(WaitUntil([&] { return broker.Games().size() == expected.size() - 8; }, 30000ms)) << bridge_->Out();
  broker.Drop();
  broker.Withhold(false);
  ASSERT_TRUE(bridge_->WaitForOutput("Connection lost", 10000ms, from));
  const auto lost = std::chrono::steady_clock::now();
  // Attempts given up after 3 s, then 6 s; the one after waits 12 s, long enough.
  ASSERT_TRUE(bridge_->WaitForOutput("Reconnected to the broker\n", 60000ms, from)) << bridge_->Out().substr(from);
  std::printf("reconnected to the slow broker %.1f s after the loss\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - lost).count());
  // The two the broker got before it froze and never confirmed come again, first.
  expected.insert(expected.end() - 8, {2000, 2001});
  ASSERT_TRUE(WaitUntil([&] { return broker.Games().size() >= expected.size(); }, 30000ms)) << bridge_->Out();
  EXPECT_EQ(broker.Games(), expected);
  ExpectInOrder(bridge_->Out().substr(from), {"not confirmed within 10 s", "Connection lost",
                                              "are held until it is back\n", "Reconnected to the broker\n"});
  // Frozen for 8 s, then prompt: the reconnect comes soon after, however long the silence made the
  // attempts.
  const std::size_t again = bridge_->Out().size();
  broker.Silent(8000ms, 0ms);
  broker.Drop();
  const auto back = std::chrono::steady_clock::now() + 8000ms;
  ASSERT_TRUE(bridge_->WaitForOutput("Reconnected to the broker\n", 30000ms, again)) << bridge_->Out().substr(again);
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  std::printf("reconnected %.1f s after the silent broker answered again\n", after);
  EXPECT_LT(after, Scaled(5000ms).count() / 1000.0);
  bridge_->WriteStdin("\n");
  EXPECT_EQ(bridge_->WaitExit(10000ms), 0);
  unlink(port.c_str());
  rmdir(dir.c_str());
}

TEST_F(BridgeTest, WithheldAcknowledgementsCostNoFrameAndTheServiceTellsThatAndALostDevice) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  WithholdingBroker broker(start + 62s);
  NotifySocket notify;
  StartBridge(Bridged({pty_.Path()}), kStdinNull);
  pty_.Write(kFrame);
  ASSERT_TRUE(bridge_->WaitForOutput("MQTT connected\n", 10000ms));
  // When each line was seen, and where in the output.
  std::map<std::string, std::vector<std::pair<Clock::time_point, std::size_t>>> seen;
  std::atomic<bool> done{false};
  std::thread watch([&] {
    std::map<std::string, std::size_t> from;
    while (!done)
      for (const char* text : {"Waiting for publication", "not confirmed within 10 s", "Behind the wheel by about "})
        if (bridge_->WaitForOutput(text, 20ms, from[text]))
          seen[text].emplace_back(Clock::now(), from[text] = bridge_->Out().find(text, from[text]) + 1);
  });
  std::map<int, Clock::time_point> written;  // 60 s at 5 frames/s
  for (int i = 0; i < 300; ++i) {
    std::this_thread::sleep_until(start + i * 200ms);
    pty_.Write(GameFrame(1000 + i));
    written[1000 + i] = Clock::now();
  }
  EXPECT_TRUE(notify.WaitFor("STATUS=Wheel 0042: deliveries not confirmed by the broker (", 1000ms)) << notify.All();
  EXPECT_TRUE(WaitUntil([&] {
    notify.WaitFor("STOPPING=1", 20ms);  // reads the notifications, as a service manager does
    return broker.Games().size() >= 301;
  }, 100s));
  done = true;
  watch.join();
  std::vector<int> expected{123};
  for (int i = 0; i < 300; ++i) expected.push_back(1000 + i);
  EXPECT_EQ(broker.Games(), expected);  // every frame, in order, none twice
  // The publish wait gives up after its 10 s.
  const auto waited = seen["not confirmed within 10 s"].at(0).first - seen["Waiting for publication"].at(0).first;
  EXPECT_TRUE(waited > 9500ms && waited < 12s) << Ms(std::chrono::duration_cast<Ms>(waited)).count();
  const std::string out = bridge_->Out();
  // With 16 publications in flight, each given up on after 10 s, the feed stays about 7 s behind.
  ASSERT_GE(seen["Behind the wheel by about "].size(), 1u) << out;
  for (auto [at, pos] : seen["Behind the wheel by about "]) {
    const double told = std::stod(out.substr(pos + 25));
    const int game = std::stoi(out.substr(out.find("Raw data: ", pos) + 10 + 33, 4));
    const double age = std::chrono::duration<double>(at - written.at(game)).count();
    std::printf("backlog line: %.1f s told, %.1f s true (game %d)\n", told, age, game);
    EXPECT_TRUE(told < age * 1.5 && told > age / 1.5);
  }
  // The late confirmations move the frames given up on from unconfirmed to published.
  EXPECT_TRUE(notify.WaitFor("; frames since start: 301 published, 0 dropped, 0 unconfirmed", 5000ms)) << notify.All();
  pty_.CloseMaster();  // the device goes away
  EXPECT_TRUE(notify.WaitFor("STATUS=Wheel 0042: serial device lost, reopening it; frames since", 3000ms));
  bridge_->Signal(SIGTERM);
  EXPECT_EQ(bridge_->WaitExit(10000ms), 0);
}

TEST_F(BridgeTest, ServiceEntryEndsAFailedStartUpAtOnceWithItsReason) {
  StartBridge(Bridged({pty_.Path()}));  // no broker
  pty_.Write(kFrame);
  EXPECT_EQ(bridge_->WaitExit(10000ms), 1);
  const std::string out = bridge_->Out();
  const std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
  EXPECT_EQ(last.rfind("Start-up failed: no connection to the broker at tcp://", 0), 0u) << out;
  EXPECT_EQ(last.substr(last.size() - 10), "; exiting\n");
  ExpectPortRestored();
}

TEST(CommandLine, HelpOfBothProgramsSaysWhereTheBrokerIsAndOpensNothing) {
  for (const auto& argv : {Bridge({"--help"}), Bridge({"-h"}), Bridged({"--help"}), Bridged({"-h"})}) {
    Process program(argv);
    EXPECT_EQ(program.WaitExit(5000ms), 0) << argv[1];
    EXPECT_EQ(program.Out().rfind("Usage: ", 0), 0u) << program.Out();
    EXPECT_NE(program.Out().find("tcp://"), std::string::npos);
    EXPECT_NE(program.Out().find("Exit status"), std::string::npos);
    EXPECT_EQ(program.Err(), "");
  }
  for (const auto& argv : {Bridge({"--version"}), Bridged({"--version"})}) {
    Process program(argv);
    EXPECT_EQ(program.WaitExit(5000ms), 0);
    EXPECT_EQ(program.Out(), argv[0].substr(argv[0].rfind('/') + 1) + " " KESTRIN_VERSION "\n");
  }
}

TEST(CommandLine, ServiceEntryTakesExactlyOneDevice) {
  for (const auto& argv : {Bridged({}), Bridged({"x", "/dev/ttyS1"}), Bridged({std::string(100, 'x')}),
                           Bridged({"--verbose"}), Bridged({"-"})}) {
    Process program(argv);
    EXPECT_EQ(program.WaitExit(5000ms), 2);
    EXPECT_EQ(program.Out(), "");
    EXPECT_NE(program.Err(), "");
  }
}

TEST(CommandLine, TooManyArgumentsAndUnknownOptionsAreRefused) {
  Process bridge(Bridge({"a", "b", "c"}));
  EXPECT_EQ(bridge.WaitExit(5000ms), 255);
  EXPECT_EQ(bridge.Out(), "Invalid number of parameters\n");
  // An unknown option is not a device; the ignored first of two arguments may be anything.
  for (const auto& argv : {Bridge({"--verbose"}), Bridge({"x", "-"}), Bridge({"x", "--version"})}) {
    Process program(argv);
    EXPECT_EQ(program.WaitExit(5000ms), 255);
    EXPECT_EQ(program.Out(), "");
    EXPECT_NE(program.Err().find("Usage: kestrin_bridge"), std::string::npos) << program.Err();
  }
}

TEST(CommandLine, OverlongDeviceIsRefusedBeforeAnythingStarts) {
  Process bridge(Bridge({"/dev/" + std::string(95, 'x')}));
  EXPECT_EQ(bridge.WaitExit(5000ms), 255);
  EXPECT_EQ(bridge.Out().find("Port je odprt"), std::string::npos);
  EXPECT_NE(bridge.Out().find("too long"), std::string::npos);
  const std::string out = bridge.Out();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(CommandLine, MixedCaseAutoIsADeviceNameAndEndOfInputEndsTheWait) {
  // A closed standard input is end of input too.
  for (int stdin_mode : {kStdinNull, kStdinClosed}) {
    Process bridge(Bridge({"Auto"}), stdin_mode);
    EXPECT_EQ(bridge.WaitExit(10000ms), 0);
    EXPECT_EQ(bridge.Err(), "Auto: No such file or directory\n");
    EXPECT_EQ(bridge.Out(), "Press ENTER to exit...\nDestroying control layer class instance... done\n");
  }
}

TEST(CommandLine, WithTwoArgumentsTheSecondIsTheDevice) {
  Pty pty;
  Process bridge(Bridge({"ignored", pty.Path()}));
  EXPECT_TRUE(bridge.WaitForOutput("Port je odprt:" + pty.Path() + "\n", 5000ms));
  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.WaitExit(5000ms), 0) << bridge.Out() << bridge.Err();
}

}  // namespace
