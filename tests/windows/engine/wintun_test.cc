// The Wintun layer against the stand-in wintun.dll the build puts beside
// this test: where the library is looked for, the adapter calls, and packets
// crossing a session's rings both ways through the engine's packet port.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/host/ip_helper.h"
#include "engine/tun/tun_device.h"
#include "engine/tun/wintun.h"
#include "engine/tun/wintun_packet_port.h"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;

fs::path programFolder() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(path).parent_path();
}

// A fresh folder under the system's temporary folder, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    path_ = fs::temp_directory_path() / ("orv-wintun-" + std::to_string(GetCurrentProcessId()) + "-" +
                                         std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stand-in's own controls (see wintun_standin.cc).
struct Standin {
  void(WINAPI* offer)(const BYTE*, DWORD);
  DWORD(WINAPI* take)(BYTE*, DWORD, DWORD);
  void(WINAPI* setSendSlots)(DWORD);

  static Standin Get() {
    HMODULE m = GetModuleHandleW(L"wintun.dll");
    Standin s{};
    if (!m) return s;
    s.offer = reinterpret_cast<decltype(s.offer)>(reinterpret_cast<void*>(GetProcAddress(m, "StandinOffer")));
    s.take = reinterpret_cast<decltype(s.take)>(reinterpret_cast<void*>(GetProcAddress(m, "StandinTake")));
    s.setSendSlots =
        reinterpret_cast<decltype(s.setSendSlots)>(reinterpret_cast<void*>(GetProcAddress(m, "StandinSetSendSlots")));
    return s;
  }
};

// Calls are recorded to a file of the test's own.
class WintunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = folder_.path() / "calls.txt";
    SetEnvironmentVariableW(L"ORVANTA_WINTUN_LOG", log_.wstring().c_str());
  }
  void TearDown() override { SetEnvironmentVariableW(L"ORVANTA_WINTUN_LOG", nullptr); }
  std::string calls() const { return readFile(log_); }

  TempFolder folder_;
  fs::path log_;
};

TEST_F(WintunTest, DrivesAnAdapterThroughTheLibraryBesideTheProgram) {
  auto lib = WintunLibrary::Load();
  ASSERT_TRUE(lib) << lib.error().message();
  EXPECT_EQ((*lib)->GetRunningDriverVersion(), 0x000e0000u);
  GUID guid{0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  {
    auto adapter = WintunAdapter::Create(*lib, "OrvTest", guid);
    ASSERT_TRUE(adapter) << adapter.error().message();
    EXPECT_EQ((*adapter)->Luid().Value, 0x0047000000002a00ULL);

    // A second adapter of the same name: the error carries the reason the
    // library logged.
    auto again = WintunAdapter::Create(*lib, "OrvTest", guid);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message().find("the name is in use"), std::string::npos) << again.error().message();
    EXPECT_EQ(again.error().code(), ERROR_ALREADY_EXISTS);

    auto opened = WintunAdapter::Open(*lib, "OrvTest");
    EXPECT_TRUE(opened) << opened.error().message();
    auto missing = WintunAdapter::Open(*lib, "NoSuchAdapter");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ERROR_FILE_NOT_FOUND);

    auto session = WintunSession::Start(std::move(*adapter), kWintunMinRingCapacity);
    ASSERT_TRUE(session) << session.error().message();
    auto bad = WintunSession::Start(std::move(*opened), 1000);  // not a power of two
    EXPECT_FALSE(bad);
  }
  EXPECT_FALSE((*lib)->RemoveDriver());
  EXPECT_EQ(calls(),
            "WintunCreateAdapter OrvTest OrvTest guid\n"
            "WintunCreateAdapter OrvTest OrvTest guid\n"
            "WintunOpenAdapter OrvTest\n"
            "WintunOpenAdapter NoSuchAdapter\n"
            "WintunStartSession OrvTest 131072\n"
            "WintunStartSession OrvTest 1000\n"
            "WintunCloseAdapter OrvTest\n"  // the opened one, its session refused
            "WintunEndSession\n"            // the session ends before its adapter closes
            "WintunCloseAdapter OrvTest\n"
            "WintunDeleteDriver\n");
}

TEST_F(WintunTest, AnAdapterWhoseSetUpFailsIsClosedAgain) {
  // Wine's IP Helper lacks the address calls, which makes the set-up fail
  // after the adapter exists; a system with all of them cannot show this.
  if (IpHelper::Get()) GTEST_SKIP() << "every IP Helper call is present here";
  TunConfig c;
  c.name = "OrvSetup";
  c.gateway = {*IpPrefix::Parse("172.19.0.1/30")};
  auto dev = TunDevice::Open(c);
  ASSERT_FALSE(dev);
  EXPECT_NE(dev.error().message().find("iphlpapi.dll has no"), std::string::npos) << dev.error().message();
  EXPECT_EQ(calls(), "WintunCreateAdapter OrvSetup OrvSetup guid\nWintunCloseAdapter OrvSetup\n");
}

// Runs `io` until `done` or five seconds pass.
void runUntil(asio::io_context& io, const bool& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
}

TEST_F(WintunTest, PacketsCrossTheSessionBothWaysAndCloseWakesAWaitingRead) {
  auto lib = WintunLibrary::Load();
  ASSERT_TRUE(lib) << lib.error().message();
  auto adapter = WintunAdapter::Create(*lib, "OrvPackets", GUID{});
  ASSERT_TRUE(adapter) << adapter.error().message();
  auto session = WintunSession::Start(std::move(*adapter), kWintunMinRingCapacity);
  ASSERT_TRUE(session) << session.error().message();
  Standin standin = Standin::Get();
  ASSERT_TRUE(standin.offer && standin.take && standin.setSendSlots);

  asio::io_context io;
  auto port = MakeWintunPacketPort(io.get_executor(), *session);
  ASSERT_TRUE(port) << port.error().message();
  std::vector<std::string> got;
  bool done = false;
  auto readOne = [&]() -> asio::awaitable<void> {
    std::uint8_t buf[2048];
    auto n = co_await (*port)->Read(std::span(buf));
    got.push_back(n ? std::string(reinterpret_cast<char*>(n->bytes.data()), n->bytes.size()) : "error: " + n.error().message());
    done = true;
  };

  // Already queued: read at once.
  const std::string first = "\x45 first packet";
  standin.offer(reinterpret_cast<const BYTE*>(first.data()), static_cast<DWORD>(first.size()));
  asio::co_spawn(io, readOne(), asio::detached);
  runUntil(io, done);

  // Offered while the read waits on the session's event.
  done = false;
  asio::co_spawn(io, readOne(), asio::detached);
  io.poll();
  ASSERT_FALSE(done);
  const std::string second = "\x60 second packet";
  standin.offer(reinterpret_cast<const BYTE*>(second.data()), static_cast<DWORD>(second.size()));
  runUntil(io, done);
  ASSERT_EQ(got, (std::vector<std::string>{first, second}));

  // Written by the engine: arrives whole; with the ring full it is dropped.
  const std::string answer = "\x45 answer";
  (*port)->Write(std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
  BYTE out[2048];
  DWORD n = standin.take(out, sizeof out, 5000);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), answer);
  standin.setSendSlots(0);
  (*port)->Write(std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
  EXPECT_EQ(standin.take(out, sizeof out, 0), 0u);
  standin.setSendSlots(64);

  // Closing the port ends a read that waits for a packet.
  done = false;
  asio::co_spawn(io, readOne(), asio::detached);
  io.poll();
  ASSERT_FALSE(done);
  (*port)->Close();
  runUntil(io, done);
  ASSERT_TRUE(done);
  EXPECT_EQ(got.back().rfind("error: ", 0), 0u) << got.back();
}

// Runs `exe` in `cwd` with `cwd` also first on PATH; its exit code and report.
std::pair<DWORD, std::string> runProbe(const fs::path& exe, const fs::path& cwd, const fs::path& report) {
  std::wstring path = cwd.wstring() + L";" + _wgetenv(L"PATH");
  std::wstring env;
  for (const wchar_t* e = GetEnvironmentStringsW(); *e; e += wcslen(e) + 1) {
    if (_wcsnicmp(e, L"PATH=", 5) != 0) env += std::wstring(e) + L'\0';
  }
  env += L"PATH=" + path + L'\0';
  std::wstring cmd = L"\"" + exe.wstring() + L"\" \"" + report.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.wstring().c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                      env.data(), cwd.wstring().c_str(), &si, &pi)) {
    return {~0u, "CreateProcessW failed"};
  }
  WaitForSingleObject(pi.hProcess, 30000);
  DWORD code = ~0u;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {code, readFile(report)};
}

TEST(WintunLoad, RefusesALibraryThatIsOnlyInTheCurrentFolderOrOnPath) {
  TempFolder program, current;
  fs::path bin = programFolder();
  fs::copy_file(bin / "wintun_probe.exe", program.path() / "wintun_probe.exe");
  fs::copy_file(bin / "wintun.dll", current.path() / "wintun.dll");

  auto [refused, why] = runProbe(program.path() / "wintun_probe.exe", current.path(), current.path() / "report.txt");
  EXPECT_EQ(refused, 3u) << why;
  EXPECT_NE(why.find("wintun.dll"), std::string::npos) << why;

  fs::copy_file(bin / "wintun.dll", program.path() / "wintun.dll");
  auto [loaded, text] = runProbe(program.path() / "wintun_probe.exe", current.path(), current.path() / "report.txt");
  EXPECT_EQ(loaded, 0u) << text;
}

}  // namespace
}  // namespace orv::engine
