// Tests of the append-mode file and its write combiner: a lone writer, many
// writers at once, positions of synchronous writes, and closing while writes
// are in flight.
#include "pelkit/fastio/fastio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/tempdir.h"

namespace pelkit::fastio {
namespace {

namespace fs = std::filesystem;

class FastioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "data.log").string();
  }

  std::unique_ptr<File> Open(int flags = O_WRONLY | O_CREAT | O_APPEND) {
    int fd = ::open(path_.c_str(), flags, 0666);
    EXPECT_GE(fd, 0);
    auto r = New(fd);
    EXPECT_FALSE(r.err) << r.err.Text();
    return std::move(r.value);
  }
  std::string Contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A record that names its writer and sequence number; every third one is
  // longer than the combiner's 4096-byte buffer.
  static std::string Record(int t, int i) {
    std::string r = "<";
    r += std::to_string(t);
    r += ':';
    r += std::to_string(i);
    r += ':';
    r.append(i % 3 == 0 ? 5000 : static_cast<size_t>(1 + (i * 7) % 90), static_cast<char>('a' + t % 26));
    r += ">";
    return r;
  }
  // Splits the file into records and counts each; fails on any bytes that
  // are not a whole record (interleaved or torn writes).
  std::map<std::string, int> Parse(const std::string& data) {
    std::map<std::string, int> seen;
    size_t pos = 0;
    while (pos < data.size()) {
      EXPECT_EQ(data[pos], '<') << "at " << pos;
      size_t end = data.find('>', pos);
      if (data[pos] != '<' || end == std::string::npos) {
        ADD_FAILURE() << "torn record at " << pos;
        break;
      }
      seen[data.substr(pos, end + 1 - pos)]++;
      pos = end + 1;
    }
    return seen;
  }

  kivtest::TempDir tmp_{"fastio"};
  const fs::path dir_ = tmp_.path();
  std::string path_;
};

TEST_F(FastioTest, LoneWriterWritesStraightAndAdvancesCursor) {
  {
    std::ofstream(path_) << "existing";
  }
  auto f = Open();
  EXPECT_EQ(f->Offset(), 8);
  for (int i = 0; i < 10; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    int64_t before = f->Offset();
    auto r = f->Write(line);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value, line.size());
    EXPECT_EQ(f->Offset(), before + static_cast<int64_t>(line.size()));
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(path_)), f->Offset());  // no buffering when alone
  }
  auto s = f->WriteSync("sync");
  ASSERT_FALSE(s.err);
  EXPECT_EQ(s.value, f->Offset() - 4);
  EXPECT_FALSE(f->Close());
}

TEST_F(FastioTest, ConcurrentWritesAllReachTheFileBeforeClose) {
  auto f = Open();
  constexpr int kThreads = 8, kPerThread = 400;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string r = Record(t, i);
        auto w = f->Write(r);
        ASSERT_FALSE(w.err) << w.err.Text();
        ASSERT_EQ(w.value, r.size());
      }
    });
  }
  for (auto& t : ts) t.join();
  // Every call has returned: nothing may be left queued, so the file already
  // holds every record exactly once and the cursor equals its size.
  std::string data = Contents();
  EXPECT_EQ(static_cast<int64_t>(data.size()), f->Offset());
  auto seen = Parse(data);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[Record(t, i)], 1) << t << ":" << i;
  }
  EXPECT_FALSE(f->Close());
  EXPECT_EQ(Contents(), data);
}

TEST_F(FastioTest, ContendedWriteSyncReturnsWhereItsBytesStart) {
  auto f = Open(O_RDWR | O_CREAT | O_APPEND);
  constexpr int kThreads = 6, kPerThread = 150;
  std::vector<std::vector<std::pair<int64_t, std::string>>> placed(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string r = Record(t, i);
        // Mix in plain writes so that sync items share drains with them.
        if (i % 2) {
          ASSERT_FALSE(f->Write(Record(t + 100, i)).err);
        }
        auto w = f->WriteSync(r);
        ASSERT_FALSE(w.err) << w.err.Text();
        // Synchronous: the bytes are in the file when the call returns.
        std::string got(r.size(), '\0');
        auto rd = f->ReadAt(got, w.value);
        ASSERT_FALSE(rd.err) << rd.err.Text();
        ASSERT_EQ(got, r);
        placed[t].emplace_back(w.value, r);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(f->Close());
  std::string data = Contents();
  for (auto& v : placed) {
    for (auto& [pos, r] : v) EXPECT_EQ(data.substr(static_cast<size_t>(pos), r.size()), r);
  }
}

TEST_F(FastioTest, CloseWritesEverythingAcceptedAndRefusesLaterWrites) {
  auto f = Open();
  constexpr int kThreads = 8;
  std::vector<std::vector<std::string>> accepted(kThreads);
  std::atomic<int> started{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      started++;
      for (int i = 0;; ++i) {
        std::string r = Record(t, i);
        auto w = f->Write(r);
        if (w.err) {
          EXPECT_EQ(w.err.Text(), "file already closed");
          return;
        }
        accepted[t].push_back(r);
      }
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(f->Close());
  for (auto& t : ts) t.join();
  auto seen = Parse(Contents());
  size_t total = 0;
  for (auto& v : accepted) {
    total += v.size();
    for (auto& r : v) EXPECT_EQ(seen[r], 1) << r.substr(0, 12);
  }
  EXPECT_GT(total, 0u);
  EXPECT_EQ(seen.size(), total);  // nothing refused was written

  EXPECT_EQ(f->Close().Text(), "file already closed");
  EXPECT_EQ(f->WriteSync("x").err.Text(), "file already closed");
}

TEST_F(FastioTest, WriteAtLeavesCursorAndReadAtReadsBack) {
  auto f = Open(O_RDWR | O_CREAT | O_APPEND);
  ASSERT_FALSE(f->Write("0123456789").err);
  // On an append-mode descriptor Linux appends positioned writes too, so
  // read back what is there rather than assume an overwrite.
  auto w = f->WriteAt("ab", 2);
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.value, 2u);
  EXPECT_EQ(f->Offset(), 10);
  std::string got(4, '\0');
  auto r = f->ReadAt(got, 0);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(got, "0123");
  std::string past(4, '\0');
  EXPECT_EQ(f->ReadAt(past, 100).err.Text(), "EOF");
  EXPECT_EQ(f->ReadAt(past, -1).err.Text(), "invalid argument");
}

TEST_F(FastioTest, RefusesAMissingFile) {
  auto r = New(-1);
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(r.err.Text(), "invalid argument");
}

TEST_F(FastioTest, FailedWritesAreReportedNotSwallowed) {
  { std::ofstream(path_) << ""; }
  auto f = Open(O_RDONLY);  // every write fails
  EXPECT_TRUE(f->Write("alone").err);
  std::atomic<int> failed{0}, ok{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) (f->Write("contended").err ? failed : ok)++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_GT(failed.load(), 0);
  // Queued bytes that a failed drain could not write were accepted by their
  // callers; Close reports the failure instead of success.
  thrift::Error err = f->Close();
  if (ok.load() > 0) {
    EXPECT_TRUE(err);
  }
  EXPECT_EQ(Contents(), "");
}

}  // namespace
}  // namespace pelkit::fastio
