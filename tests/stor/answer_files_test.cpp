// Stored forms decoded for answers: where the bytes go (uncounted memory,
// counted memory, a shared temporary file), what each budget counts, and that
// a refusal or damage decodes nothing into an answer.
#include "stor/answer_files.h"

#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pelkit/compress/codec.h"
#include "sys/answer_budget.h"

namespace {

using pelkit::util::SharedBytes;

std::string Content(size_t n) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 977) + " of an answer\n";
  s.resize(n);
  return s;
}

class AnswerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent test processes apart, and `TearDown` removes the
    // whole directory.
    dir = std::filesystem::temp_directory_path() / ("answer_files_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The source of `content` stored under `type`, named `key`, whose temporary
  // file must leave `keepFree` bytes free on its disk.
  stor::AnswerSource Source(const std::string& content, int32_t type, const std::string& key, int64_t keepFree = 0) {
    // Compresses `content` with codec `type`. A compression failure is only recorded, so the test
    // goes on. The last member is the verify check; it accepts only decoded bytes equal to
    // `content`.
    auto stored = pelkit::compress::Compress(type, content);
    EXPECT_FALSE(stored.err);
    return {key, type, SharedBytes::Own(std::move(stored.value)), size_t(1) << 30, dir.string(), keepFree,
            [content](std::string_view d) { return d == content; }};
  }
  // The free bytes of the test directory's disk now.
  int64_t FreeBytes() const {
    struct statvfs st {};
    EXPECT_EQ(::statvfs(dir.c_str(), &st), 0);
    // Takes free blocks available to an unprivileged user times the fragment size, multiplied in
    // 64 bits.
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  }

  std::filesystem::path dir;
};

TEST_F(AnswerFiles, EachSizeGoesWhereItsBudgetsSay) {
  // Both budgets are large enough that no case here is refused, so where an answer goes depends
  // only on its size.
  sys::AnswerBudget memory(64 << 20), disk(1 << 30);
  struct Case {
    const char* name;
    size_t size;
    int32_t type;
    bool mapped;
    int64_t memoryCounted, diskCounted;
  };
  // Worked sizes: 1000 bytes stays in memory and is not counted. 300 KiB stays in memory and is
  // counted against its address. 3 MiB goes to a temporary file and is counted on disk instead.
  const Case cases[] = {
      {"small: memory, uncounted", 1000, pelkit::compress::kTypeSnappy, false, 0, 0},
      {"middle: memory, counted", 300 << 10, pelkit::compress::kTypeZstd, false, 300 << 10, 0},
      {"middle, zlib states no length: counted as decoded", 300 << 10, 5, false, 300 << 10, 0},
      {"large: a temporary file, counted on disk", 3 << 20, pelkit::compress::kTypeSnappy, true, 0, 3 << 20},
      {"large zlib: a temporary file", 3 << 20, 11, true, 0, 3 << 20},
  };
  for (const Case& tc : cases) {
    const std::string content = Content(tc.size);
    // The target carries port 5, yet the count is looked up by bare host below, so memory is
    // counted per host.
    sys::DecodeTarget to{"10.1.1.1:5", &memory, &disk};
    SharedBytes out;
    stor::Status s = stor::decodeAnswer(Source(content, tc.type, tc.name), to, &out);
    ASSERT_FALSE(s) << tc.name << ": " << s.ToString();
    EXPECT_FALSE(to.refused) << tc.name;
    EXPECT_TRUE(out.view() == content) << tc.name;
    EXPECT_EQ(out.mapped(), tc.mapped) << tc.name;
    EXPECT_EQ(memory.CountedFor("10.1.1.1"), tc.memoryCounted) << tc.name;
    EXPECT_EQ(disk.Counted(), tc.diskCounted) << tc.name;
    EXPECT_EQ(stor::liveAnswerFiles(), tc.mapped ? 1 : 0) << tc.name;
    // Dropping the last reference gives back both counts and removes the temporary file.
    out = {};
    EXPECT_EQ(memory.Counted(), 0) << tc.name << ": given back with the answer";
    EXPECT_EQ(disk.Counted(), 0) << tc.name;
    EXPECT_EQ(stor::liveAnswerFiles(), 0) << tc.name << ": the file goes with its last reader";
  }
}

TEST_F(AnswerFiles, WhereMemoryHasNoRoomAMiddleSizedAnswerGoesToAFile) {
  sys::AnswerBudget memory(1 << 20), disk(1 << 30);
  const std::string content = Content(200 << 10);
  // Another host takes the whole 1 MiB, so this 200 KiB answer, which would otherwise be counted
  // in memory, is mapped from a file and counted on disk.
  auto hog = memory.TryTake("10.2.2.2", 1 << 20);  // the budget is full
  ASSERT_TRUE(hog);
  sys::DecodeTarget to{"10.1.1.1", &memory, &disk};
  SharedBytes out;
  ASSERT_FALSE(stor::decodeAnswer(Source(content, pelkit::compress::kTypeSnappy, "m"), to, &out));
  EXPECT_TRUE(out.mapped());
  EXPECT_TRUE(out.view() == content);
  EXPECT_EQ(disk.Counted(), 200 << 10);
}

TEST_F(AnswerFiles, ReadersOfOneRecordShareOneFileCountedOnceAndOtherRecordsNever) {
  sys::AnswerBudget memory(64 << 20), disk(64 << 20);
  const std::string content = Content(4 << 20);
  std::vector<SharedBytes> answers(16);
  std::atomic<int> failed{0};
  {
    // `jthread`s join when the block ends, so every decode has finished before the checks. Sixteen
    // hosts decode the same key `one`, and this expects a single file counted once, with every
    // answer pointing at the same bytes.
    std::vector<std::jthread> readers;
    for (size_t i = 0; i < answers.size(); ++i) {
      readers.emplace_back([&, i] {
        sys::DecodeTarget to{"10.0.0." + std::to_string(i), &memory, &disk};
        if (stor::decodeAnswer(Source(content, pelkit::compress::kTypeSnappy, "one"), to, &answers[i])) ++failed;
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(stor::liveAnswerFiles(), 1) << "one decoding, one copy";
  EXPECT_EQ(disk.Counted(), 4 << 20);
  for (const SharedBytes& a : answers) EXPECT_EQ(a.data(), answers[0].data());

  // Same length, but different first bytes and a different key, so this gets a file of its own:
  // two are live until both holders let go.
  const std::string other = Content(4 << 20).replace(0, 5, "OTHER");
  sys::DecodeTarget to{"10.9.9.9", &memory, &disk};
  SharedBytes second;
  ASSERT_FALSE(stor::decodeAnswer(Source(other, pelkit::compress::kTypeSnappy, "two"), to, &second));
  EXPECT_TRUE(second.view() == other);
  EXPECT_EQ(stor::liveAnswerFiles(), 2);
  answers.clear();
  second = {};
  EXPECT_EQ(stor::liveAnswerFiles(), 0);
  EXPECT_EQ(disk.Counted(), 0);
}

TEST_F(AnswerFiles, AnAddressPastItsShareOfTheDiskIsRefusedAndAnotherServed) {
  sys::AnswerBudget memory(1 << 20), disk(16 << 20);
  std::vector<SharedBytes> held;
  for (int i = 0; i < 2; ++i) {  // one larger answer alone, then nothing more
    sys::DecodeTarget to{"10.1.1.1:" + std::to_string(i), &memory, &disk};
    SharedBytes out;
    stor::Status s = stor::decodeAnswer(Source(Content(5 << 20), 2, "k" + std::to_string(i)), to, &out);
    EXPECT_EQ(!s, i == 0) << i << ": " << s.ToString();
    EXPECT_EQ(to.refused, i == 1) << i;
    if (i == 1) {
      EXPECT_TRUE(out.empty()) << "a refused answer decodes nothing";
    }
    held.push_back(out);
  }
  sys::DecodeTarget other{"10.2.2.2:1", &memory, &disk};
  SharedBytes out;
  EXPECT_FALSE(stor::decodeAnswer(Source(Content(3 << 20), 2, "k9"), other, &out));
  EXPECT_EQ(disk.Counted(), 8 << 20);
}

TEST_F(AnswerFiles, RefusalsForDiskSayDisk) {
  sys::AnswerBudget memory(1 << 20), disk(4 << 20);
  const std::string content = Content(3 << 20);
  struct Case {
    const char* name;
    int64_t keepFree;  // beside the free space now
    size_t heldFirst;  // bytes of another answer the address holds
    const char* why;
  };
  // First case: a floor 1 GiB above what is free cannot be kept. Second case: the negative value
  // becomes a floor of 0, and the same host already holds 2 MiB of the 4 MiB budget, so 3 MiB more
  // does not fit.
  const Case cases[] = {
      {"the disk keeps its floor", int64_t{1} << 30, 0, "the disk is too full for a temporary answer"},
      {"the disk budget is used up", -(int64_t{1} << 30), 2 << 20, "the disk of answers in flight is used up"},
  };
  for (const Case& tc : cases) {
    std::vector<SharedBytes> held;
    if (tc.heldFirst) {
      sys::DecodeTarget first{"10.3.3.3", &memory, &disk};
      held.emplace_back();
      ASSERT_FALSE(stor::decodeAnswer(Source(Content(tc.heldFirst), 2, "held"), first, &held.back())) << tc.name;
    }
    // The floor is read from the disk now: a floor just above what is free refuses.
    const int64_t keepFree = tc.keepFree > 0 ? FreeBytes() + tc.keepFree : 0;
    sys::DecodeTarget to{"10.3.3.3", &memory, &disk};
    SharedBytes out;
    stor::Status s = stor::decodeAnswer(Source(content, 2, tc.name, keepFree), to, &out);
    EXPECT_EQ(s.code(), stor::Status::Code::kRefused) << tc.name << ": " << s.ToString();
    EXPECT_TRUE(to.refused) << tc.name;
    EXPECT_NE(to.why.find(tc.why), std::string::npos) << tc.name << ": " << to.why;
    // The refusal must name the disk and never memory.
    EXPECT_NE(to.why.find("disk"), std::string::npos) << tc.name;
    EXPECT_EQ(to.why.find("memory"), std::string::npos) << tc.name;
    EXPECT_TRUE(out.empty()) << tc.name;
  }
  // Each iteration's `held` went out of scope, the 2 MiB answer included, so no file remains.
  EXPECT_EQ(stor::liveAnswerFiles(), 0);
  // A floor the disk keeps after the file lets it be made.
  sys::DecodeTarget to{"10.4.4.4", &memory, &disk};
  SharedBytes out;
  // The floor is half of what is free now, so the 3 MiB file fits as long as the other half
  // exceeds it.
  ASSERT_FALSE(stor::decodeAnswer(Source(content, 2, "fits", FreeBytes() / 2), to, &out));
  EXPECT_TRUE(out.view() == content);
}

TEST_F(AnswerFiles, LeftoverNamedFilesAreSweptAndNothingElse) {
  // Only names starting with ".answer-" are removed. ".answers" lacks the dash, "answer-1" lacks
  // the dot, and "1234" matches nothing, so all three stay.
  for (const char* name : {".answer-AbC123", ".answer-x", "1234", ".answers", "answer-1"}) {
    std::ofstream(dir / name) << "x";
  }
  stor::sweepAnswerFiles(dir.string());
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"1234", ".answers", "answer-1"}));
}

TEST_F(AnswerFiles, DamagedOrForeignBytesAreNeverAnswered) {
  sys::AnswerBudget memory(64 << 20), disk(1 << 30);
  const std::string content = Content(2 << 20);
  // For each codec, one source is cut to half its stored bytes, and one decodes whole but fails
  // verify. Both must report corruption, leave the output empty, not count as a refusal, and leave
  // no file or disk count behind.
  for (int32_t type : {pelkit::compress::kTypeSnappy, pelkit::compress::kTypeZstd, 7}) {
    stor::AnswerSource damaged = Source(content, type, "damaged");
    std::string bytes(damaged.stored.view());
    bytes.resize(bytes.size() / 2);
    damaged.stored = SharedBytes::Own(std::move(bytes));
    stor::AnswerSource foreign = Source(content, type, "foreign");
    foreign.verify = [](std::string_view) { return false; };
    for (stor::AnswerSource* src : {&damaged, &foreign}) {
      sys::DecodeTarget to{"10.1.1.1", &memory, &disk};
      SharedBytes out;
      stor::Status s = stor::decodeAnswer(*src, to, &out);
      EXPECT_EQ(s.code(), stor::Status::Code::kCorruption) << type << " " << src->key << ": " << s.ToString();
      EXPECT_TRUE(out.empty());
      EXPECT_FALSE(to.refused);
    }
  }
  EXPECT_EQ(stor::liveAnswerFiles(), 0);
  EXPECT_EQ(disk.Counted(), 0);
}

}  // namespace
