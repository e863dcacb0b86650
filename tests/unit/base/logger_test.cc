/*
 * Checks the logger's line format, its fan-out to several writers, the size limit applied on
 * opening a file, and whole lines under concurrent use. The output is one setting for the whole
 * process, so the fixture puts stderr back after each test.
 */
#include "base/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using namespace orv;
namespace fs = std::filesystem;

namespace {
// Records the text even when told to fail, so a failing writer still shows that it was called.
struct Capture : log::Writer {
  std::vector<std::string> writes;
  bool fail = false;
  bool Write(std::string_view b) override {
    writes.emplace_back(b);
    return !fail;
  }
};

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs in parallel processes out of each other's folder.
    dir_ = fs::temp_directory_path() / ("logtest-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    log::SetOutput(log::Stderr());
    fs::remove_all(dir_);
  }
  fs::path dir_;
};
}  // namespace

TEST_F(LoggerTest, OneWritePerLineWithDatePrefix) {
  auto cap = std::make_shared<Capture>();
  log::SetOutput(cap);
  log::Print("隧道已断开");
  ASSERT_EQ(cap->writes.size(), 1u);
  EXPECT_TRUE(std::regex_match(cap->writes[0],
      std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 隧道已断开\n)")));
}

TEST_F(LoggerTest, MultiWriterKeepsGoingPastAFailingWriter) {
  auto console = std::make_shared<Capture>();
  console->fail = true;
  auto file = std::make_shared<Capture>();
  log::SetOutput(std::make_shared<log::MultiWriter>(
      std::vector<std::shared_ptr<log::Writer>>{console, file}));
  log::Print("x");
  EXPECT_EQ(console->writes.size(), 1u);
  EXPECT_EQ(file->writes.size(), 1u);
}

TEST_F(LoggerTest, TruncatesOnlyAboveOneMiB) {
  // The limit itself is still allowed: that file keeps its bytes and grows by the 2 of "z\n". One
  // byte more and it is emptied on opening, leaving just those 2.
  for (std::uint64_t size : {log::kTruncateAbove, log::kTruncateAbove + 1}) {
    auto p = dir_ / ("service-" + std::to_string(size) + ".log");
    { std::ofstream(p) << std::string(size, 'a'); }
    auto w = log::OpenLogFile(p.string());
    ASSERT_TRUE(w.ok()) << w.error().message();
    (*w)->Write("z\n");
    auto expect = size > log::kTruncateAbove ? 2u : size + 2;
    EXPECT_EQ(fs::file_size(p), expect) << size;
  }
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  auto p = dir_ / "concurrent.log";
  auto w = log::OpenLogFile(p.string());
  ASSERT_TRUE(w.ok());
  log::SetOutput(*w);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log::Print(std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (auto& t : ts) t.join();
  std::istringstream in(readAll(p));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    // Skips the prefix: 10 characters of date, a space, 8 of time, a space.
    auto body = line.substr(20);
    EXPECT_EQ(body, std::string(100, body[0]));
  }
  // 8 threads with 200 lines each; a torn or merged line would upset the count or the body.
  EXPECT_EQ(n, 1600);
}
