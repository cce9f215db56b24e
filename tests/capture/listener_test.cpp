/*
 * Drives Listener against FakeBackend, FakeClock and a Recorder behind the parser. It covers
 * device choice from the configured text, the order and races of Start, Prepare, Open and Stop,
 * feeding the parser from a single active device, per-device diagnostics, and hints when traffic
 * is missing. make wires each listener to the shared FakeWorld, collects every opened FakeHandle
 * in open order, and records log lines under a mutex because reader threads log too. Tests push
 * frames into a handle and wait until its reader is back in Read, so later checks see the frame
 * handled. Time moves only through clock.Advance, which drives start delays, device silence and
 * hint deadlines.
 */
#include "capture/listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <ostream>
#include <thread>

#include "capture/builders.h"
#include "capture/fake_backend.h"
#include "capture/recorder.h"
#include "state/state.h"
#include "support/fake_clock.h"
#include "support/wait.h"

namespace orv::capture {

// Lets gtest print DeviceDiagnostics in failure messages, showing LastGameAt as its raw tick
// count, or - when unset.
void PrintTo(const DeviceDiagnostics& d, std::ostream* os) {
  *os << "{" << d.Device << " '" << d.Description << "' open=" << d.Open << " error='" << d.Error
      << "' frames=" << d.Frames << " game=" << d.GameDatagrams << " last="
      << (d.LastGameAt ? std::to_string(d.LastGameAt->time_since_epoch().count()) : "-") << " active=" << d.Active
      << "}";
}

namespace {

using namespace orv::capture::testing;
using orv::testing::eventually;

// Log lines are compared verbatim, so these strings must match the listener's text exactly.
const std::string kListening1 = "Listening for Orvane market traffic on 1 device(s).";
const std::string kNoDevices = "No capture devices could be opened (is Npcap installed?).";
const std::string kPermission =
    "No capture devices could be opened (permission denied: run as root or grant the capture helper orvane-capture "
    "cap_net_raw).";
const std::string kStopped = "Stopped listening.";
// The hint test opens two of its three devices, so its count reads 2.
const std::string kNoGameOn2 =
    "Capturing on 2 adapter(s), but no game traffic yet. Is the game running? Traffic through a VPN or tunnel shows "
    "only on that adapter: pick it under Settings if it is not captured.";
const std::string kNoTraffic =
    "No network traffic seen on any adapter for 60 seconds: check the adapter selected under Settings.";

class ListenerTest : public ::testing::Test {
 protected:
  ListenerTest() {
    // Five devices. With no CaptureDevice set, four of them open because the all-interfaces device
    // is skipped, which is why the destroy test waits for four readers.
    world->devices = {{"eth0", ""},
                      {"any", "Pseudo-device that captures on all interfaces"},
                      {"lo", ""},
                      {"\\Device\\NPF_{1234}", "Intel Ethernet Connection"},
                      {"wlan0", "Wireless"}};
    // No start delay, so Start opens at once unless a test sets a delay and drives the clock.
    cfg.NetworkStartDelaySecs = 0;
    cfg.Servers = {{3, "Europe", {"5.45.18"}}};
    // Records every Listening value the state publishes, so a test can check that a call changed
    // nothing.
    st.OnChange([this](const state::Snapshot& s) {
      std::lock_guard lk(mu);
      listeningSeen.push_back(s.Listening);
    });
  }

  // Each listener gets a fresh backend over the same world. Its callback appends every opened
  // handle to handles in open order, so handles[i] is the i-th device opened.
  std::unique_ptr<Listener> make() {
    auto backend = std::make_unique<FakeBackend>(world, [this](FakeHandle* h) { handles.push_back(h); });
    return std::make_unique<Listener>(
        cfg, st, parser,
        [this](const std::string& line) {
          std::lock_guard lk(mu);
          logs.push_back(line);
        },
        std::move(backend), clock);
  }

  // Returns a copy taken under mu, because reader threads may log while the test reads.
  std::vector<std::string> logLines() {
    std::lock_guard lk(mu);
    return logs;
  }
  // Pushes a frame and waits until the device's reader has handled it.
  static void push(FakeHandle& h, Bytes frame) {
    h.Push(std::move(frame));
    // Idle holds only once the queue is empty and the reader sits in Read again, so the frame has
    // been fully handled.
    ASSERT_TRUE(eventually([&] { return h.Idle(); }));
  }

  // These read FakeWorld fields under its mutex, since reader threads and handle destructors
  // change them.
  std::vector<std::string> opened() {
    std::lock_guard lk(world->mu);
    return world->opened;
  }
  int openHandles() {
    std::lock_guard lk(world->mu);
    return world->openHandles;
  }
  int readersInside() {
    std::lock_guard lk(world->mu);
    return world->readersInside;
  }
  bool closedWhileReading() {
    std::lock_guard lk(world->mu);
    return world->closedWhileReading;
  }

  // Shared with every backend the fixture makes, so open records and counts build up across
  // listeners until a test clears them.
  std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
  std::vector<FakeHandle*> handles;  // written under world->mu by the backend, read after Start
  config::Config cfg = config::Default();
  FakeClock clock;
  // State stamped with the fake clock, so its times move only on Advance.
  state::State st{clock};
  Recorder recorder;
  photon::Parser parser{&recorder};
  std::mutex mu;
  std::vector<std::string> logs;     // guarded by mu
  std::vector<bool> listeningSeen;   // guarded by mu
};

// Display names use the description when one is set and the device name otherwise; eth0 and lo
// have empty descriptions.
TEST_F(ListenerTest, DevicesAreDisplayNamesInLibraryOrder) {
  auto l = make();
  auto names = l->Devices();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"eth0", "Pseudo-device that captures on all interfaces", "lo",
                                              "Intel Ethernet Connection", "Wireless"}));
  // An enumeration error reaches the caller with its message unchanged.
  world->devicesError = Error("no devices: boom");
  auto failed = l->Devices();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no devices: boom");
}

// An empty text opens neither the all-interfaces device nor the netfilter ones. A wanted text is
// trimmed of whitespace and matched case-sensitively against names and descriptions, so 'lo' also
// catches nflog and 'eth' misses the 'Ethernet' description. A text that names a device opens it
// even if it is left out by default.
TEST_F(ListenerTest, CaptureDeviceSelectsBySubstringOfNameOrDescription) {
  world->devices.push_back({"nfqueue", "Linux netfilter queue (NFQUEUE) interface"});
  world->devices.push_back({"nflog", "Linux netfilter log (NFLOG) interface"});
  struct Case {
    std::string wanted;
    std::vector<std::string> opened;
  } cases[] = {
      // Every device but the all-interfaces one and the firewall's (a capture
      // on the netfilter queue would take the firewall's packets).
      {"", {"eth0", "lo", "\\Device\\NPF_{1234}", "wlan0"}},
      {"nfqueue", {"nfqueue"}},  // named, it is opened
      {"Ethernet", {"\\Device\\NPF_{1234}"}},
      {"eth", {"eth0"}},  // case-sensitive
      {" \tlo\n", {"lo", "nflog"}},
      {"any", {"any"}},
      {"Token Ring", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("wanted '" + c.wanted + "'");
    // World and logs outlive each listener, so both are cleared before each case.
    world->opened.clear();
    logs.clear();
    cfg.CaptureDevice = c.wanted;
    cfg.PacketFilter = "udp port 5056";
    auto l = make();
    // Start reports success even when nothing opens; the Token Ring case only logs kNoDevices.
    ASSERT_TRUE(l->Start());
    EXPECT_EQ(opened(), c.opened);
    // Every open receives the configured filter unchanged.
    for (const auto& f : world->filters) EXPECT_EQ(f, "udp port 5056");
    if (c.opened.empty()) {
      EXPECT_EQ(logLines(), std::vector<std::string>{kNoDevices});
      EXPECT_FALSE(l->Running());
      EXPECT_FALSE(st.Snapshot().Listening);
      continue;
    }
    EXPECT_EQ(logLines(), std::vector<std::string>{"Listening for Orvane market traffic on " +
                                                   std::to_string(c.opened.size()) + " device(s)."});
    EXPECT_TRUE(l->Running());
    EXPECT_TRUE(st.Snapshot().Listening);
    // Waiting until every reader is blocked in Read makes Stop close handles whose readers are
    // still waiting.
    ASSERT_TRUE(eventually([&] { return readersInside() == static_cast<int>(c.opened.size()); }));
    l->Stop();
    // No handle stays open and none was destroyed while its reader was inside Read, so Stop ends
    // and joins the readers before closing their devices.
    EXPECT_EQ(openHandles(), 0);
    EXPECT_FALSE(closedWhileReading());
    EXPECT_FALSE(st.Snapshot().Listening);
    EXPECT_EQ(logLines().back(), kStopped);
  }
}

// A second Start while running opens nothing more and logs no second listening line.
TEST_F(ListenerTest, SecondStartWhileRunningOpensNothing) {
  cfg.CaptureDevice = "lo";
  auto l = make();
  ASSERT_TRUE(l->Start());
  ASSERT_TRUE(l->Start());
  EXPECT_EQ(opened(), std::vector<std::string>{"lo"});
  EXPECT_EQ(logLines(), std::vector<std::string>{kListening1});
}

// Stop with nothing running neither logs nor changes the state.
TEST_F(ListenerTest, StopWhileStoppedDoesNothing) {
  auto l = make();
  l->Stop();
  EXPECT_TRUE(logLines().empty());
  EXPECT_TRUE(listeningSeen.empty());
}

TEST_F(ListenerTest, PermissionDeniedEverywhereIsAnError) {
  // A permission mark on every open failure is what makes Start return a PermissionDenied error.
  // In the next test, failures on the chosen devices without that mark only log kNoDevices.
  for (const auto& d : world->devices) world->openFailures[d.Name] = OpenError{"You don't have permission", true};
  auto l = make();
  auto r = l->Start();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::PermissionDenied));
  EXPECT_EQ(r.error().message, "capture: permission denied opening the capture devices");
  EXPECT_EQ(logLines(), std::vector<std::string>{kPermission});
  EXPECT_FALSE(l->Running());
  EXPECT_FALSE(st.Snapshot().Listening);
}

TEST_F(ListenerTest, OtherOpenFailuresAreSkippedSilently) {
  // eth0's permission failure has no effect, because the wanted text selects only the NPF device.
  world->openFailures["eth0"] = OpenError{"You don't have permission", true};
  world->openFailures["lo"] = OpenError{"bad filter", false};
  cfg.CaptureDevice = "Ethernet";  // only NPF, which opens
  auto l = make();
  ASSERT_TRUE(l->Start());
  EXPECT_EQ(logLines(), std::vector<std::string>{kListening1});

  // A non-permission failure on every chosen device still lets Start succeed, with kNoDevices
  // logged.
  cfg.CaptureDevice = "lo";  // fails for another reason than permission
  auto l2 = make();
  EXPECT_TRUE(l2->Start());
  EXPECT_EQ(logLines().back(), kNoDevices);
}

TEST_F(ListenerTest, EnumerationFailureIsReturnedAndLeavesItStopped) {
  // The enumeration error is returned as is, and the listener is not marked running.
  world->devicesError = Error("couldn't load wpcap.dll");
  auto l = make();
  auto r = l->Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "couldn't load wpcap.dll");
  EXPECT_FALSE(l->Running());
  EXPECT_FALSE(st.Snapshot().Listening);
  // A later Start tries afresh.
  world->devicesError.reset();
  cfg.CaptureDevice = "lo";
  // Once the error clears, the same listener starts normally, so the failed Start left nothing
  // behind.
  EXPECT_TRUE(l->Start());
  EXPECT_TRUE(l->Running());
}

// With a 3 s delay, Start sleeps on the fake clock. After 2999 ms nothing is open although Running
// is already true, and the last millisecond lets it open lo.
TEST_F(ListenerTest, StartWaitsTheNetworkStartDelayOnTheClock) {
  cfg.NetworkStartDelaySecs = 3;
  cfg.CaptureDevice = "lo";
  auto l = make();
  auto started = std::async(std::launch::async, [&] { return l->Start(); });
  // Waits until Start is asleep on the clock, so the Advance calls below reach it.
  ASSERT_TRUE(eventually([&] { return clock.Sleepers() == 1; }));
  clock.Advance(std::chrono::milliseconds(2999));
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(l->Running());  // started, waiting
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(started.get());
  EXPECT_EQ(opened(), std::vector<std::string>{"lo"});
}

// Stop during the delay ends the wait. Start still returns success and opens nothing, and only
// kStopped is logged, with no listening line.
TEST_F(ListenerTest, StopDuringTheStartDelayWins) {
  cfg.NetworkStartDelaySecs = 3;
  auto l = make();
  auto started = std::async(std::launch::async, [&] { return l->Start(); });
  ASSERT_TRUE(eventually([&] { return clock.Sleepers() == 1; }));
  l->Stop();
  ASSERT_TRUE(started.get());
  EXPECT_TRUE(opened().empty());
  EXPECT_FALSE(l->Running());
  EXPECT_FALSE(st.Snapshot().Listening);
  EXPECT_EQ(logLines(), std::vector<std::string>{kStopped});
}

TEST_F(ListenerTest, StopWhileOpeningClosesEverythingAndStartReportsStopped) {
  std::promise<void> reached, release;
  auto releaseFuture = release.get_future().share();
  // Holds the open of lo until the test releases it; eth0, first in the list, is already open and
  // its reader started.
  world->onOpen = [&, releaseFuture](const std::string& name) {
    if (name != "lo") return;
    reached.set_value();
    releaseFuture.wait();
  };
  auto l = make();
  auto started = std::async(std::launch::async, [&] { return l->Start(); });
  reached.get_future().wait();  // eth0 is open and read; lo is being opened
  ASSERT_TRUE(eventually([&] { return readersInside() == 1; }));
  // Stop closes eth0 while the open of lo is still held.
  l->Stop();
  EXPECT_EQ(openHandles(), 0);
  // Releasing lets the backend finish opening lo. opened lists it, yet openHandles returns to
  // zero, so Start closes the late handle and opens no further device.
  release.set_value();
  ASSERT_TRUE(started.get());
  EXPECT_EQ(opened(), (std::vector<std::string>{"eth0", "lo"}));  // nothing after the stop
  EXPECT_EQ(openHandles(), 0);
  EXPECT_FALSE(closedWhileReading());
  EXPECT_FALSE(l->Running());
  EXPECT_FALSE(st.Snapshot().Listening);
  EXPECT_EQ(logLines(), std::vector<std::string>{kStopped});
  // It can be started again.
  world->onOpen = nullptr;
  cfg.CaptureDevice = "lo";
  ASSERT_TRUE(l->Start());
  EXPECT_TRUE(st.Snapshot().Listening);
}

TEST_F(ListenerTest, FramesReachTheParserAndTheFirstDeviceWithGameTrafficIsActive) {
  cfg.CaptureDevice = "";
  // eth0 has the description Wired and wlan0 has none, so ActiveDevice shows 'wlan0' for one and
  // 'Wired' for the other.
  world->devices = {{"eth0", "Wired"}, {"wlan0", ""}};
  auto l = make();
  ASSERT_TRUE(l->Start());
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(l->ActiveDevice(), "");
  // The first game datagram arrives on wlan0, which becomes the active device.
  handles[1]->Push(udpFrame(ip(5, 45, 18, 7), eventDatagram(29)));
  ASSERT_TRUE(eventually([&] { return recorder.events().size() == 1; }));
  handles[1]->Push(udpFrame(ip(5, 45, 18, 7), eventDatagram(30)));
  // Twenty zero bytes decode to nothing and never reach the parser.
  handles[1]->Push(Bytes(20, 0));  // not a datagram: ignored
  // A datagram from another source is still parsed, giving three events in all.
  handles[1]->Push(udpFrame(ip(10, 0, 0, 1), eventDatagram(31)));
  ASSERT_TRUE(eventually([&] { return recorder.events().size() == 3; }));
  EXPECT_EQ(l->ActiveDevice(), "wlan0");
  EXPECT_TRUE(st.InGame());
  ASSERT_TRUE(st.Server());
  EXPECT_EQ(st.Server()->ID, 3);

  // Stopping keeps the session state; a new run chooses its device afresh.
  l->Stop();
  // Stop leaves the session's server in place.
  EXPECT_EQ(st.Server()->ID, 3);
  handles.clear();
  // The new run's handles go into the cleared vector, and no device is active until game traffic
  // arrives.
  ASSERT_TRUE(l->Start());
  EXPECT_EQ(l->ActiveDevice(), "");
  handles[0]->Push(udpFrame(ip(5, 45, 18, 7), eventDatagram(29)));
  ASSERT_TRUE(eventually([&] { return l->ActiveDevice() == "Wired"; }));
}

// A bridge and the card enslaved to it both see every datagram.
TEST_F(ListenerTest, OneDeviceFeedsTheParserUntilItFallsSilentWhileAnotherCarriesTraffic) {
  cfg.CaptureDevice = "";
  world->devices = {{"eth0", "Wired"}, {"br0", ""}};
  auto l = make();
  ASSERT_TRUE(l->Start());
  ASSERT_EQ(handles.size(), 2u);
  FakeHandle& wired = *handles[0];
  FakeHandle& bridge = *handles[1];
  // A local push that sends one game event and waits for the reader, shadowing the fixture's push.
  auto push = [&](FakeHandle& h, photon::EventCode code) {
    h.Push(udpFrame(ip(5, 45, 18, 7), eventDatagram(code)));
    ASSERT_TRUE(eventually([&] { return h.Idle(); }));
  };

  // br0 delivers first and becomes active. eth0's frames, copies of the same events, are not
  // parsed, which leaves events 29 and 30.
  push(bridge, 29);
  push(wired, 29);  // the same datagram on the other device: a copy
  push(bridge, 30);
  push(wired, 30);
  EXPECT_EQ(recorder.events(), (std::vector<photon::EventCode>{29, 30}));
  EXPECT_EQ(l->ActiveDevice(), "br0");

  // The bridge goes quiet (a VPN took the traffic elsewhere): the other
  // device's traffic counts only once the bridge has been silent for 10 s.
  clock.Advance(kDeviceSilence - std::chrono::milliseconds(1));
  push(wired, 31);
  EXPECT_EQ(recorder.events().size(), 2u);
  // After exactly kDeviceSilence of silence, eth0 takes over: its event 32 is parsed, br0's copy
  // is dropped, and a switch line is logged.
  clock.Advance(std::chrono::milliseconds(1));
  push(wired, 32);
  push(bridge, 32);  // now the copy is the bridge's
  EXPECT_EQ(recorder.events(), (std::vector<photon::EventCode>{29, 30, 32}));
  EXPECT_EQ(l->ActiveDevice(), "Wired");
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "Listening for Orvane market traffic on 2 device(s).",
                            "Switched capture to Wired: no game traffic on br0 for 10 seconds.",
                        }));
}

TEST_F(ListenerTest, StopBetweenPrepareAndOpenWins) {
  cfg.CaptureDevice = "lo";
  auto l = make();
  // Prepare marks the listener running and returns a run for Open; a Stop in between leaves that
  // run with nothing to open.
  auto run = l->Prepare();
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(l->Running());                // started at once
  EXPECT_FALSE(l->Prepare().has_value());   // a second start does nothing
  l->Stop();
  EXPECT_FALSE(l->Running());
  // Open with the stopped run succeeds but opens no device and does not restart the listener.
  EXPECT_TRUE(l->Open(*run));
  EXPECT_TRUE(opened().empty());
  EXPECT_FALSE(l->Running());
  EXPECT_FALSE(st.Snapshot().Listening);
  EXPECT_EQ(logLines(), std::vector<std::string>{kStopped});
}

TEST_F(ListenerTest, CaptureEndsWhenEveryDeviceStopsDelivering) {
  cfg.CaptureDevice = "";
  world->devices = {{"eth0", ""}, {"wlan0", ""}};
  auto l = make();
  ASSERT_TRUE(l->Start());
  ASSERT_EQ(handles.size(), 2u);
  handles[0]->BreakLoop();  // a read error: this reader ends, the other reads on
  // One reader has left Read and the other still waits there, so the listener keeps running.
  ASSERT_TRUE(eventually([&] { return readersInside() == 1 && handles[1]->Idle(); }));
  EXPECT_TRUE(l->Running());
  EXPECT_TRUE(st.Snapshot().Listening);

  handles[1]->BreakLoop();  // the last one: capture has ended
  // Once the last reader ends, the listener stops by itself and logs that the devices closed.
  ASSERT_TRUE(eventually([&] { return !l->Running(); }));
  ASSERT_TRUE(eventually([&] { return !st.Snapshot().Listening; }));
  EXPECT_EQ(logLines().back(), "Stopped listening: the capture device(s) closed.");

  // It starts again; the dead readers are joined and their devices closed by the next Stop.
  handles.clear();
  ASSERT_TRUE(l->Start());
  EXPECT_TRUE(l->Running());
  EXPECT_TRUE(st.Snapshot().Listening);
  l->Stop();
  EXPECT_EQ(openHandles(), 0);
  EXPECT_FALSE(closedWhileReading());
}

TEST_F(ListenerTest, DestroyingARunningListenerStopsIt) {
  auto l = make();
  ASSERT_TRUE(l->Start());
  // Four readers: the default device list minus the all-interfaces device.
  ASSERT_TRUE(eventually([&] { return readersInside() == 4; }));
  // Destroying the listener closes every handle, none while its reader is inside Read, and clears
  // Listening.
  l.reset();
  EXPECT_EQ(openHandles(), 0);
  EXPECT_FALSE(closedWhileReading());
  EXPECT_FALSE(st.Snapshot().Listening);
}

TEST_F(ListenerTest, DiagnosticsCountWhatEachDeviceOfTheRunSees) {
  using namespace std::chrono_literals;
  cfg.CaptureDevice = "";
  cfg.PacketFilter = "udp";  // a wider filter lets other traffic through
  // 'any' is skipped and tun0 fails with a permission error, so two handles open. The diagnostics
  // list three rows: every device except the skipped one.
  world->devices = {{"eth0", "Wired"}, {"any", "All"}, {"wlan0", ""}, {"tun0", "VPN"}};
  world->openFailures["tun0"] = OpenError{"tun0: You don't have permission to capture on that device", true};
  auto l = make();
  // Before any start there are no rows.
  EXPECT_TRUE(l->Diagnostics().empty());
  ASSERT_TRUE(l->Start());
  ASSERT_EQ(handles.size(), 2u);
  FakeHandle& wired = *handles[0];
  FakeHandle& wlan = *handles[1];

  // wlan0 sees four frames: two game datagrams, one to and one from port 5056, plus an ack between
  // other ports and a frame that is no datagram. All four count as frames.
  push(wlan, udpFrame(ip(5, 45, 18, 7), eventDatagram(29)));                // to the game port
  push(wlan, udpFrame(ip(192, 168, 0, 2), ackDatagram(), 53, 40001));       // other traffic
  push(wlan, Bytes(20, 0));                                                 // no datagram: still a frame
  clock.Advance(5s);
  // A datagram from port 5056 also counts as game traffic; lastGame is its time, 5 s in.
  push(wlan, udpFrame(ip(5, 45, 18, 7), eventDatagram(30), 5056, 40000));  // from the game port
  const WallTime lastGame = clock.Now();
  clock.Advance(1s);
  // eth0 gets a frame to port 443, which counts only as a frame. Then it gets an empty datagram to
  // the game port, which counts as game traffic although nothing is parsed.
  push(wired, udpFrame(ip(10, 0, 0, 1), Bytes{1, 2, 3}, 40000, 443));
  push(wired, udpFrame(ip(5, 45, 18, 7), Bytes{}));  // game port, empty: counted, not parsed
  const WallTime wiredGame = clock.Now();

  auto row = [](std::string device, std::string description, bool open, std::string error, std::uint64_t frames,
                std::uint64_t game, std::optional<WallTime> last, bool active) {
    return DeviceDiagnostics{device, description, open, error, frames, game, last, active};
  };
  const std::string denied = "tun0: You don't have permission to capture on that device";
  // wlan0 is active because it carried the first game datagram. eth0's game datagram is counted
  // but does not make eth0 active, and tun0's row shows the open error's message.
  EXPECT_EQ(l->Diagnostics(), (std::vector<DeviceDiagnostics>{
                                  row("eth0", "Wired", true, "", 2, 1, wiredGame, false),
                                  row("wlan0", "", true, "", 4, 2, lastGame, true),
                                  row("tun0", "VPN", false, denied, 0, 0, std::nullopt, false),
                              }));
  EXPECT_EQ(recorder.events(), (std::vector<photon::EventCode>{29, 30}));

  // A device that stops delivering says so; the others read on.
  wired.BreakLoop();
  ASSERT_TRUE(eventually([&] { return !l->Diagnostics()[0].Open; }));
  EXPECT_EQ(l->Diagnostics()[0], row("eth0", "Wired", false, "capture ended: read error or the device went away", 2,
                                     1, wiredGame, false));
  EXPECT_TRUE(l->Diagnostics()[1].Active);

  // A stop keeps the counts of the run; the next start counts afresh.
  l->Stop();
  EXPECT_EQ(l->Diagnostics(), (std::vector<DeviceDiagnostics>{
                                  row("eth0", "Wired", false, "capture ended: read error or the device went away", 2,
                                      1, wiredGame, false),
                                  row("wlan0", "", false, "", 4, 2, lastGame, false),
                                  row("tun0", "VPN", false, denied, 0, 0, std::nullopt, false),
                              }));
  // Without the open failure, tun0 opens too, giving three handles. The new run counts from zero,
  // and tun0, which carries the only game datagram, becomes active.
  world->openFailures.clear();
  handles.clear();
  ASSERT_TRUE(l->Start());
  ASSERT_EQ(handles.size(), 3u);
  push(*handles[2], udpFrame(ip(5, 45, 18, 7), eventDatagram(31)));
  EXPECT_EQ(l->Diagnostics(), (std::vector<DeviceDiagnostics>{
                                  row("eth0", "Wired", true, "", 0, 0, std::nullopt, false),
                                  row("wlan0", "", true, "", 0, 0, std::nullopt, false),
                                  row("tun0", "VPN", true, "", 1, 1, clock.Now(), true),
                              }));
}

TEST_F(ListenerTest, HintsWhenNoGameTrafficArrivesEachAtMostOncePerStart) {
  using namespace std::chrono_literals;
  cfg.CaptureDevice = "";
  cfg.PacketFilter = "udp";
  world->devices = {{"eth0", ""}, {"wlan0", ""}, {"tun0", ""}};
  // tun0 fails for a reason other than permission and is left out of the adapter count, hence the
  // 2 in kNoGameOn2.
  world->openFailures["tun0"] = OpenError{"no such device", false};  // not counted among the adapters
  const Bytes game = udpFrame(ip(5, 45, 18, 7), eventDatagram(29));
  const Bytes other = udpFrame(ip(192, 168, 0, 2), ackDatagram(), 53, 40001);
  // first frames go to wlan0 at the start and second ones to eth0 right at kHintAfter; hints lists
  // the hint lines expected by the end, each once.
  struct Case {
    const char* name;
    std::vector<Bytes> first, second;  // pushed in the first and in the second minute
    std::vector<std::string> hints;
  } cases[] = {
      {"nothing at all", {}, {}, {kNoTraffic}},
      {"other traffic only", {other}, {}, {kNoGameOn2}},
      {"game traffic", {other, game}, {}, {}},
      {"silence, then other traffic", {}, {other}, {kNoTraffic, kNoGameOn2}},
      {"silence, then game traffic", {}, {game}, {kNoTraffic}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handles.clear();
    auto l = make();
    ASSERT_TRUE(l->Start());
    ASSERT_EQ(handles.size(), 2u);
    // Clearing drops the listening line, so only lines logged after the start remain.
    logs.clear();
    auto hints = [&] {
      std::vector<std::string> out;
      for (const auto& line : logLines()) {
        if (line == kNoGameOn2 || line == kNoTraffic) out.push_back(line);
      }
      return out;
    };
    for (const auto& f : c.first) push(*handles[1], f);
    // One millisecond before kHintAfter no hint has appeared, so neither hint fires early.
    clock.Advance(kHintAfter - 1ms);
    EXPECT_TRUE(hints().empty());
    clock.Advance(1ms);
    // In the silence cases kNoTraffic is already due when these frames arrive. Other traffic later
    // brings kNoGameOn2, and game traffic brings no further hint.
    for (const auto& f : c.second) push(*handles[0], f);
    // Another kHintAfter and ten more minutes pass, yet each expected hint appears only once.
    clock.Advance(kHintAfter);
    clock.Advance(10min);
    EXPECT_EQ(hints(), c.hints);

    // Stopped: no hint; started again: the hints are due again.
    l->Stop();
    // Ten minutes while stopped add no hint.
    clock.Advance(10min);
    EXPECT_EQ(hints(), c.hints);
    logs.clear();
    // A new start makes the hints due again: with no frames, kNoTraffic follows after kHintAfter.
    ASSERT_TRUE(l->Start());
    clock.Advance(kHintAfter);
    EXPECT_EQ(hints(), std::vector<std::string>{kNoTraffic});
  }
}

}  // namespace
}  // namespace orv::capture
