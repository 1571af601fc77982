// Fragmentation analysis and defragmentation over both metadata stores: which
// records are live, where they go, what is refused, how damage and failures at
// every step are undone, and what readers and writers see while it runs.
#include "stor/defrag.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "engine_fixture.h"
#include "fault_env.h"
#include "pelkit/util/bytes.h"
#include "stor/keys.h"
#include "stub/records.h"
#include "util/nodeid.h"

namespace stor {
namespace {

using stortest::biz;

// A file name of a prefix and a number (built by append: g++ 12 warns falsely on "x" + string).
// A reader's view of where a content record lay.
ContentLoc locOf(const stub::KivFileBean& b) {
  return ContentLoc{strToInt(b.storenode()).value_or(0), b.offset(), b.size(), b.compresstype()};
}

std::string nameOf(const char* prefix, int i) {
  std::string s(prefix);
  s += std::to_string(i);
  return s;
}

// Steps of a compaction's own I/O (what a stall or a pause should hold up;
// the committer's writes and the readers' reads are not among them).
bool compactionStep(std::string_view what) {
  return what == "newFile" || what == "write" || what == "sync" || what == "syncDir" || what == "openMapped" ||
         what == "batchPut" || what == "syncBatch" || what == "rename" || what == "truncate";
}

class Defragment : public stortest::EngineTest {
 protected:
  void SetUp() override {
    cfg_.defragBatch = 2;  // several batches even in small files
    cfg_.env = &env_;
    wrapStore_ = [this](DBPtr db) { return std::make_shared<stortest::StepDB>(std::move(db), steps_); };
    EngineTest::SetUp();
  }
  void TearDown() override {
    steps_.set(nullptr);
    EngineTest::TearDown();
  }

  // The current file becomes a retired one; answers its name.
  std::string retire() {
    std::string name = e_->current()->Node;
    EXPECT_FALSE(e_->next(name));
    EXPECT_NE(e_->current()->Node, name);
    return name;
  }
  std::string record(const std::string& data) {
    return e_->fingerprint(data) + pelkit::util::Int32ToBytes(static_cast<int32_t>(data.size())) + data;
  }
  std::string fileBytes(const std::string& node) {
    std::ifstream in(cfg_.fileDir + "/" + node, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void patchFile(const std::string& node, int64_t offset, std::string_view bytes) {
    int fd = ::open((cfg_.fileDir + "/" + node).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  // Names in the data directory that are not data files (leftover copies).
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (auto& f : std::filesystem::directory_iterator(cfg_.fileDir)) {
      std::string n = f.path().filename().string();
      if (n.find('_') != std::string::npos) out.push_back(n);
    }
    return out;
  }
  // Contents of `n` bytes, distinct per tag.
  static std::string content(const std::string& tag, size_t n) {
    std::string s = tag + ":";
    while (s.size() < n) s += static_cast<char>('a' + (s.size() * 7 + tag.size()) % 26);
    return s;
  }
  stortest::Steps steps_;
  stortest::FaultEnv env_{steps_};

  // Stores "f0".."f<n-1>" of base + step * i bytes (every third one compressed
  // when asked), deletes the listed ones again, and answers the files left.
  std::map<std::string, std::string> storeFiles(int n, size_t base, size_t step, std::initializer_list<int> deleted,
                                                bool compressSome = false) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < n; ++i) {
      std::string p = nameOf("f", i), d = content(p, base + step * static_cast<size_t>(i));
      append(p, d, compressSome && i % 3 == 0 ? 2 : 0);
      files[p] = d;
    }
    for (int i : deleted) {
      EXPECT_EQ(biz(e_->delData(nameOf("f", i))), nullptr);
      files.erase(nameOf("f", i));
    }
    return files;
  }
};

TEST_P(Defragment, LiveDeadLiveCompactsToNewOffsets) {
  const std::string A = content("A", 700), B = content("B", 900), C = content("C", 500);
  append("a", A);
  append("b", B);
  append("c", C);
  ASSERT_EQ(biz(e_->delData("b")), nullptr);
  const std::string x = retire();
  const int64_t h = static_cast<int64_t>(e_->headerLen());

  auto before = e_->fragAnalysis(x);
  ASSERT_FALSE(before.status);
  EXPECT_EQ(before.value.Node, x);
  EXPECT_EQ(before.value.RmSize, static_cast<int64_t>(B.size()));
  EXPECT_EQ(before.value.ActualSize, 3 * h + static_cast<int64_t>(A.size() + B.size() + C.size()));
  EXPECT_EQ(before.value.FileSize, kFileSize);

  ASSERT_EQ(biz(e_->defragAndCover(x)), nullptr);
  const int64_t total = 2 * h + static_cast<int64_t>(A.size() + C.size());
  EXPECT_EQ(fileBytes(x), record(A) + record(C));
  EXPECT_EQ(bean(A).offset(), 0);
  EXPECT_EQ(bean(C).offset(), h + static_cast<int64_t>(A.size()));
  EXPECT_EQ(bean(C).storenode(), x);
  EXPECT_EQ(usedLength(x), total);
  EXPECT_EQ(rmsize(x), 0);
  EXPECT_EQ(get("a"), A);
  EXPECT_EQ(get("c"), C);
  EXPECT_TRUE(leftovers().empty());
  auto after = e_->fragAnalysis(x);
  EXPECT_EQ(after.value.RmSize, 0);
  EXPECT_EQ(after.value.ActualSize, total);
  EXPECT_EQ(after.value.FileSize, total);

  // The compacted file survives a restart: the sweep keeps it and reads find it.
  reopen();
  EXPECT_EQ(get("a"), A);
  EXPECT_EQ(get("c"), C);
  EXPECT_EQ(fileBytes(x), record(A) + record(C));
  // Compacting it again changes nothing.
  ASSERT_EQ(biz(e_->defragAndCover(x)), nullptr);
  EXPECT_EQ(fileBytes(x), record(A) + record(C));
}

TEST_P(Defragment, ReaderHoldingTheOldLocationFindsTheRecordMoved) {
  const std::string A = content("A", 700), C = content("C", 500);
  append("a", A);
  append("c", C);
  ASSERT_EQ(biz(e_->delData("a")), nullptr);
  const stub::KivFileBean old = bean(C);
  const std::string x = retire();
  ASSERT_EQ(biz(e_->defragAndCover(x)), nullptr);
  ASSERT_NE(bean(C).offset(), old.offset());
  // As a reader that fetched the location just before the record moved.
  e_->index()->PutContent(LocIndex::Key(e_->fingerprint(C)), locOf(old));
  EXPECT_EQ(get("c"), C);
  EXPECT_EQ(get("c"), C);
}

TEST_P(Defragment, ReaderThatFailedOnTheCompactedCopyRereadsAfterAnUndo) {
  // The engine over a store that can hold the reader between its two lookups.
  auto gate = reopenOver<stortest::ReadGate>();
  const std::string A = content("A", 700), C = content("C", 500);
  append("a", A);
  append("c", C);
  ASSERT_EQ(biz(e_->delData("a")), nullptr);
  const stub::KivFileBean old = bean(C);
  const std::string x = retire();
  ASSERT_EQ(get("c"), C);

  // While the compacted copy is X's mapping, a reader that fetched C's location
  // before it moved finds nothing there and looks the location up again; that
  // lookup completes only after the commit failed and everything was undone.
  std::string got = "not read";
  std::thread reader;
  bool committed = false;
  // The copy is published by the time the compaction commits; the commit fails.
  steps_.set([&](std::string_view what, std::string_view) -> Status {
    if (what != "syncBatch" || std::exchange(committed, true)) return {};
    reader = std::thread([&] {
      e_->index()->PutContent(LocIndex::Key(e_->fingerprint(C)), locOf(old));
      gate->arm(e_->fingerprint(C));
      got = get("c");
    });
    gate->reached.get_future().wait();
    return Status::IOError("injected");
  });
  EXPECT_EQ(biz(e_->defragAndCover(x)), sys::ERR_UNDEFINED);
  steps_.set(nullptr);
  ASSERT_EQ(bean(C).offset(), old.offset());  // undone: C is where it was
  gate->release.set_value();
  reader.join();
  EXPECT_EQ(got, C);
  EXPECT_EQ(get("c"), C);
}

TEST_P(Defragment, ReaderOfAPathOverwrittenAsItsOldRecordIsCompactedAwayFindsItStored) {
  // A reader fetched the location of the path's first content; the path is then
  // overwritten and the first record compacted away before the reader reads it.
  // The path exists throughout, so the reader answers its new bytes.
  auto gate = reopenOver<stortest::ReadGate>();
  const std::string K = content("K", 300), A = content("A", 700), B = content("B", 500);
  append("k", K);
  append("p", A);
  const std::string x = retire();
  unindex(A);
  std::string got;
  std::thread reader([&] {
    gate->arm(e_->fingerprint(A), /*afterRead=*/true);
    got = get("p");
  });
  gate->reached.get_future().wait();
  append("p", B);
  ASSERT_EQ(biz(e_->defragAndCover(x)), nullptr);
  gate->release.set_value();
  reader.join();
  EXPECT_EQ(got, B);
  EXPECT_EQ(get("k"), K);
}

TEST_P(Defragment, OnlyTheRecordItsContentRecordNamesIsLive) {
  const std::string D = content("D", 800), K = content("K", 300);
  // D twice in one file: the first copy died, the second is the live one.
  append("p", D);
  ASSERT_EQ(biz(e_->delData("p")), nullptr);
  append("q", D);
  append("k", K);
  const std::string x = retire();
  ASSERT_EQ(biz(e_->defragAndCover(x)), nullptr);
  EXPECT_EQ(fileBytes(x), record(D) + record(K));
  EXPECT_EQ(bean(D).offset(), 0);
  EXPECT_EQ(get("q"), D);
  EXPECT_EQ(get("k"), K);
}

TEST_P(Defragment, ContentStoredAgainElsewhereIsNotCopiedBack) {
  const std::string D = content("D", 800), K = content("K", 300);
  append("p", D);
  append("k", K);
  ASSERT_EQ(biz(e_->delData("p")), nullptr);
  const std::string x = retire();
  append("q", D);  // stored again, now in the new current file
  const std::string y = e_->current()->Node;
  const int64_t yOffset = bean(D).offset();
  ASSERT_EQ(bean(D).storenode(), y);

  ASSERT_EQ(biz(e_->defragAndCover(x)), nullptr);
  EXPECT_EQ(fileBytes(x), record(K));
  EXPECT_EQ(bean(D).storenode(), y);
  EXPECT_EQ(bean(D).offset(), yOffset);
  EXPECT_EQ(get("q"), D);
  EXPECT_EQ(get("k"), K);
}

TEST_P(Defragment, FileWithoutLiveRecordsStaysAsItWas) {
  append("a", content("A", 600));
  append("b", content("B", 600));
  ASSERT_EQ(biz(e_->delData("a")), nullptr);
  ASSERT_EQ(biz(e_->delData("b")), nullptr);
  const std::string x = retire();
  const std::string bytes = fileBytes(x);
  const auto store = dump();
  EXPECT_EQ(biz(e_->defragAndCover(x)), sys::ERR_UNDEFINED);
  EXPECT_EQ(fileBytes(x), bytes);
  EXPECT_EQ(dump(), store);
  EXPECT_TRUE(leftovers().empty());
}

// Its copy would be as long as the used length the store names: at a start
// after a power cut that lost the unflushed copy, it would read as a finished
// compaction and replace the file. No copy may reach that length; the file is
// cut to its records' length in place, and a view of its old mapping that
// reaches past the cut reads zeros.
TEST_P(Defragment, FileWithEveryRecordLiveIsCutInPlaceAndNoCopyReachesItsLength) {
  std::map<std::string, std::string> files = storeFiles(7, 500, 131, {});
  const std::string x = retire();
  const std::string bytes = fileBytes(x);
  const auto store = dump();
  const int64_t used = usedLength(x);
  ASSERT_LT(used, kFileSize);
  auto old = e_->files().mapping(x);
  ASSERT_FALSE(old.status);
  const pelkit::util::SharedBytes view = old.value->Bytes();
  ASSERT_EQ(static_cast<int64_t>(view.size()), kFileSize);
  std::atomic<int64_t> longest{0};
  std::atomic<int> cuts{0};
  steps_.set([&](std::string_view what, std::string_view arg) {
    std::error_code ec;
    // A compaction's copy: its file name, not the directory, holds the '_'.
    if (arg.substr(arg.find_last_of('/') + 1).find('_') != std::string_view::npos) {
      const auto n = static_cast<int64_t>(std::filesystem::file_size(std::string(arg), ec));
      if (!ec && n > longest) longest = n;
    }
    if (what == "truncate" && arg == cfg_.fileDir + "/" + x) ++cuts;
    return Status();
  });
  EXPECT_EQ(biz(e_->defragAndCover(x)), nullptr);
  steps_.set(nullptr);
  EXPECT_LT(longest.load(), used);
  EXPECT_EQ(cuts.load(), 1);
  EXPECT_TRUE(fileBytes(x) == bytes.substr(0, static_cast<size_t>(used))) << "the file is its records, unchanged";
  EXPECT_EQ(dump(), store);
  EXPECT_TRUE(leftovers().empty());
  auto frag = e_->fragAnalysis(x);
  ASSERT_FALSE(frag.status);
  EXPECT_EQ(frag.value.FileSize, used);
  EXPECT_EQ(frag.value.ActualSize, used);
  EXPECT_EQ(frag.value.RmSize, 0);
  // The view of the old mapping: its records as they were, zeros past the cut.
  EXPECT_TRUE(view.view().substr(0, static_cast<size_t>(used)) == bytes.substr(0, static_cast<size_t>(used)));
  EXPECT_EQ(view.view().find_first_not_of('\0', static_cast<size_t>(used)), std::string_view::npos);
  for (const auto& [p, d] : files) EXPECT_EQ(get(p), d) << p;
  // Compacting it again leaves it as it is.
  EXPECT_EQ(biz(e_->defragAndCover(x)), nullptr);
  EXPECT_EQ(static_cast<int64_t>(fileBytes(x).size()), used);
  reopen();
  for (const auto& [p, d] : files) EXPECT_EQ(get(p), d) << p;
}

TEST_P(Defragment, FailedCutLeavesTheFileWhole) {
  std::map<std::string, std::string> files = storeFiles(5, 400, 97, {});
  const std::string x = retire();
  const std::string bytes = fileBytes(x);
  const auto store = dump();
  steps_.set([&](std::string_view what, std::string_view) {
    return what == "truncate" ? Status::IOError("injected: no space left on device") : Status();
  });
  EXPECT_NE(biz(e_->defragAndCover(x)), nullptr);
  steps_.set(nullptr);
  EXPECT_TRUE(fileBytes(x) == bytes) << "the file changed";
  EXPECT_EQ(dump(), store);
  EXPECT_TRUE(leftovers().empty());
  for (const auto& [p, d] : files) EXPECT_EQ(get(p), d) << p;
  reopen();
  for (const auto& [p, d] : files) EXPECT_EQ(get(p), d) << p;
  // The next compaction cuts it.
  EXPECT_EQ(biz(e_->defragAndCover(x)), nullptr);
  EXPECT_EQ(static_cast<int64_t>(fileBytes(x).size()), usedLength(x));
  for (const auto& [p, d] : files) EXPECT_EQ(get(p), d) << p;
}

TEST_P(Defragment, RefusesWhatMayNotOrCannotBeCompacted) {
  append("a", content("A", static_cast<size_t>(kFileSize * 0.92)));  // past 90 %: a file is prepared
  e_->waitPreparing();
  ASSERT_NE(e_->prepared(), nullptr);
  const std::string current = e_->current()->Node, prepared = e_->prepared()->Node;
  int64_t badCheck = util::CreateNodeId() ^ 1;  // canonical name, wrong check byte
  const std::string missing = intToStr(util::CreateNodeId());
  struct {
    std::string name;
    sys::ERROR want;
  } cases[] = {
      {current, sys::ERR_DEFRAG_FORBID}, {prepared, sys::ERR_DEFRAG_FORBID}, {missing, sys::ERR_NOTEXIST},
      {intToStr(badCheck), sys::ERR_NOTEXIST}, {"0OIl", sys::ERR_NOTEXIST},  {"../kivdb", sys::ERR_NOTEXIST},
      {"", sys::ERR_NOTEXIST},
  };
  for (const auto& c : cases) EXPECT_EQ(biz(e_->defragAndCover(c.name)), c.want) << c.name;
  EXPECT_EQ(biz(e_->fragAnalysis(current).status), sys::ERR_DEFRAG_FORBID);
  // Analysis of a name that is no data file reads nothing from disk.
  auto odd = e_->fragAnalysis("../kivdb");
  EXPECT_FALSE(odd.status);
  EXPECT_EQ(odd.value.FileSize, 0);
  EXPECT_EQ(odd.value.ActualSize, 0);
  EXPECT_EQ(get("a").size(), static_cast<size_t>(kFileSize * 0.92));
  EXPECT_TRUE(leftovers().empty());
}

TEST_P(Defragment, RetiredFileWithAnAppendUnderWayIsRefused) {
  const std::string A = content("A", 500);
  append("a", A);
  std::shared_ptr<fileHandler> h = e_->current();
  const std::string x = retire();
  h->appending.fetch_add(1);  // as an append admitted before the switch would be
  EXPECT_EQ(biz(e_->defragAndCover(x)), sys::ERR_DEFRAG_FORBID);
  // The file is sealed: nothing more is admitted into it.
  EXPECT_EQ(h->length.load(), h->mm->FileSize());
  h->appending.fetch_sub(1);
  ASSERT_EQ(biz(e_->append("b", content("B", 100), 0).status), nullptr);
  EXPECT_NE(bean(content("B", 100)).storenode(), x);
  ASSERT_EQ(biz(e_->defragAndCover(x)), nullptr);
  EXPECT_EQ(get("a"), A);
}

TEST_P(Defragment, DamageStopsAndUndoes) {
  const std::string A = content("A", 400), B = content("B", 500), C = content("C", 600), D = content("D", 700);
  append("a", A);
  append("b", B);
  append("c", C);
  append("d", D);
  const std::string x = retire();
  const int64_t h = static_cast<int64_t>(e_->headerLen()), f = static_cast<int64_t>(e_->fingerprintLen());
  const int64_t atC = bean(C).offset();
  const std::string original = fileBytes(x);
  const auto store = dump();
  struct {
    const char* what;
    int64_t offset;
    std::string bytes;
  } cases[] = {
      {"negative length", atC + f, pelkit::util::Int32ToBytes(-5)},
      {"length past the used end", atC + f, pelkit::util::Int32ToBytes(1 << 20)},
      {"zeros before the used end", atC, std::string(static_cast<size_t>(h), '\0')},
  };
  for (const auto& c : cases) {
    patchFile(x, c.offset, c.bytes);
    EXPECT_EQ(biz(e_->defragAndCover(x)), sys::ERR_UNDEFINED) << c.what;
    // A and B were moved before the damage was met, and are back.
    EXPECT_EQ(dump(), store) << c.what;
    EXPECT_EQ(get("a"), A) << c.what;
    EXPECT_EQ(get("b"), B) << c.what;
    EXPECT_EQ(get("d"), D) << c.what;
    EXPECT_TRUE(leftovers().empty()) << c.what;
    patchFile(x, 0, original);  // mend the file for the next case
    EXPECT_EQ(get("c"), C) << c.what;
  }
  EXPECT_EQ(fileBytes(x), original);
}

TEST_P(Defragment, FailureAtEveryStepIsUndoneWithoutRestart) {
  std::map<std::string, std::string> files = storeFiles(9, 300, 97, {1, 4, 5}, true);
  const std::string x = retire();
  const std::string original = fileBytes(x);
  const auto store = dump();
  // The n-th step of the compaction (a store read or write, a file operation)
  // fails: a full disk for writes, an I/O error for everything else.
  int failures = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    std::atomic<int> seen{0};
    steps_.set([&](std::string_view what, std::string_view) -> Status {
      if (++seen != n) return {};
      return what == "write" ? Status::FromErrno("write", ENOSPC) : Status::IOError("injected");
    });
    Status s = e_->defragAndCover(x);
    steps_.set(nullptr);
    if (seen < n) {
      ASSERT_FALSE(s) << s.ToString();  // no step was left to fail: it went through
      break;
    }
    if (!s) {
      // Only the directory sync after the rename may fail without undoing it.
      ASSERT_EQ(seen, n);
      EXPECT_EQ(fileBytes(x).size(), static_cast<size_t>(usedLength(x)));
      break;
    }
    ++failures;
    EXPECT_EQ(biz(s), sys::ERR_UNDEFINED) << s.ToString();
    EXPECT_EQ(fileBytes(x), original);
    EXPECT_EQ(dump(), store);
    EXPECT_TRUE(leftovers().empty());
    for (const auto& [p, d] : files) EXPECT_EQ(get(p), d) << p;
    if (HasFailure()) return;
  }
  EXPECT_GT(failures, 20);
  EXPECT_LT(fileBytes(x).size(), original.size());
  for (const auto& [p, d] : files) EXPECT_EQ(get(p), d) << p;
}

TEST_P(Defragment, ShortWritesStillCopyEveryByte) {
  std::map<std::string, std::string> files = storeFiles(7, 500, 131, {2});
  const std::string x = retire();
  env_.shortWrites = true;
  ASSERT_EQ(biz(e_->defragAndCover(x)), nullptr);
  env_.shortWrites = false;
  for (const auto& [p, d] : files) {
    EXPECT_EQ(get(p), d) << p;
    EXPECT_EQ(bean(d).storenode(), x);
  }
  EXPECT_EQ(static_cast<int64_t>(fileBytes(x).size()), usedLength(x));
  reopen();
  for (const auto& [p, d] : files) EXPECT_EQ(get(p), d) << p;
}

TEST_P(Defragment, UndoThatFailsWaitsForTheNextStart) {
  std::map<std::string, std::string> files = storeFiles(7, 400, 31, {0});
  const std::string x = retire();
  // The second batch's store write fails, and so does putting the first one back.
  std::atomic<int> batches{0};
  steps_.set([&](std::string_view what, std::string_view) -> Status {
    if (what != "batchPut") return {};
    int n = ++batches;
    return n == 2 || n == 3 ? Status::IOError("injected") : Status();
  });
  EXPECT_EQ(biz(e_->defragAndCover(x)), sys::ERR_UNDEFINED);
  steps_.set(nullptr);
  // Readers still find every record, moved or not.
  for (const auto& [p, d] : files) EXPECT_EQ(get(p), d) << p;
  EXPECT_EQ(leftovers().size(), 1u);
  // Not compacted again before the next start.
  EXPECT_EQ(biz(e_->defragAndCover(x)), sys::ERR_UNDEFINED);

  reopen();  // undoes the leftover and compacts the file again
  EXPECT_TRUE(leftovers().empty());
  for (const auto& [p, d] : files) EXPECT_EQ(get(p), d) << p;
  const int64_t h = static_cast<int64_t>(e_->headerLen());
  int64_t live = 0;
  for (const auto& [p, d] : files) live += h + static_cast<int64_t>(d.size());
  EXPECT_EQ(static_cast<int64_t>(fileBytes(x).size()), live);
  EXPECT_EQ(usedLength(x), live);
}

TEST_P(Defragment, StopInMidWalkUndoes) {
  std::map<std::string, std::string> files = storeFiles(8, 500, 13, {0});
  const std::string x = retire();
  const std::string original = fileBytes(x);
  // While the first batch is written to the store, a stop begins; the walk
  // notices it before the next.
  bool first = true;
  steps_.set([&](std::string_view what, std::string_view) -> Status {
    if (what == "batchPut" && std::exchange(first, false)) {
      while (!e_->stopping()) std::this_thread::yield();
    }
    return {};
  });
  sys::ERROR err = nullptr;
  std::thread defrag([&] { err = biz(e_->defragAndCover(x)); });
  while (leftovers().empty() && fileBytes(x) == original) std::this_thread::yield();
  e_->close();  // waits for the defragmentation to end
  defrag.join();
  EXPECT_EQ(err, sys::ERR_STOPSERVICE);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(fileBytes(x), original);
  steps_.set(nullptr);
  CloseStores();
  e_.reset();
  open();
  for (const auto& [p, d] : files) EXPECT_EQ(get(p), d) << p;
  EXPECT_EQ(fileBytes(x), original);
}

TEST_P(Defragment, OneAtATime) {
  append("a", content("A", 500));
  const std::string x = retire();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // The first defragmentation waits once it has made its copy.
  steps_.set([&](std::string_view what, std::string_view) -> Status {
    if (what != "newFile") return {};
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return {};
  });
  std::thread first([&] { EXPECT_EQ(biz(e_->defragAndCover(x)), nullptr); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  EXPECT_EQ(biz(e_->defragAndCover(x)), sys::ERR_DEFRAG_FORBID);
  EXPECT_EQ(biz(e_->fragAnalysis(x).status), nullptr);  // analysis is not held up
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(get("a"), content("A", 500));
}

TEST_P(Defragment, ReadersAndWritersThroughDefragmentations) {
  // Contents in the file that is compacted; some are deleted and stored again
  // (into the current file) while the walk runs, the rest only read.
  std::map<std::string, std::string> stable, churned;
  for (int i = 0; i < 40; ++i) {
    std::string p = nameOf("s", i), d = content(p, 200 + 37 * static_cast<size_t>(i % 11));
    append(p, d, i % 4 == 0 ? 1 : 0);
    (i % 3 == 0 ? churned : stable)[p] = d;
  }
  for (int i = 40; i < 50; ++i) {
    std::string p = nameOf("s", i);
    append(p, content(p, 300));
    ASSERT_EQ(biz(e_->delData(p)), nullptr);
  }
  const std::string x = retire();
  // The compaction pauses at each of its steps, so that readers and writers interleave.
  steps_.set([](std::string_view what, std::string_view) {
    if (compactionStep(what)) std::this_thread::sleep_for(std::chrono::microseconds(300));
    return Status();
  });
  std::atomic<bool> done{false};
  std::atomic<int64_t> wrong{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        for (const auto& [p, d] : stable) {
          if (get(p) != d) ++wrong;
          ++reads;
        }
        for (const auto& [p, d] : churned) {
          std::string g = get(p);
          if (!g.empty() && g != d) ++wrong;  // absent between its delete and its new append
        }
      }
    });
  }
  std::thread writer([&] {
    while (!done) {
      for (const auto& [p, d] : churned) {
        EXPECT_EQ(biz(e_->delData(p)), nullptr);
        EXPECT_EQ(biz(e_->append(p, d, 0).status), nullptr);
      }
    }
  });
  for (int round = 0; round < 3; ++round) {
    Status err = e_->defragAndCover(x);
    // A round finds every churned content stored elsewhere by now, yet the stable ones are live.
    EXPECT_FALSE(err) << round << ": " << err.ToString();
  }
  done = true;
  for (auto& t : readers) t.join();
  writer.join();
  steps_.set(nullptr);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(reads.load(), 0);
  for (const auto& [p, d] : stable) EXPECT_EQ(get(p), d) << p;
  for (const auto& [p, d] : churned) EXPECT_EQ(get(p), d) << p;

  // The dead bytes recorded for the compacted file are those of its records
  // that no content record names any more.
  const std::string bytes = fileBytes(x);
  const size_t f = e_->fingerprintLen(), h = e_->headerLen();
  int64_t dead = 0;
  for (size_t p = 0; p + h <= bytes.size();) {
    std::string fp = bytes.substr(p, f);
    int64_t L = pelkit::util::BytesToInt32(std::string_view(bytes).substr(p + f, 4));
    stub::KivFileBean b;
    auto r = db_->Get(fp);
    bool live = !r.status && b.ParseFromString(r.value) && b.storenode() == x && b.offset() == static_cast<int64_t>(p);
    if (!live) dead += L;
    p += h + static_cast<size_t>(L);
  }
  EXPECT_EQ(rmsize(x), dead);
  EXPECT_EQ(usedLength(x), static_cast<int64_t>(bytes.size()));
}

TEST_P(Defragment, LeftoverAtStartIsRemovedAndTheFileCompactedAgain) {
  const std::string A = content("A", 500), B = content("B", 600);
  append("a", A);
  append("b", B);
  ASSERT_EQ(biz(e_->delData("a")), nullptr);
  const std::string x = retire();
  const std::string dir = cfg_.fileDir + "/";
  // A compaction that was stopped right after making its copy; and strangers.
  std::ofstream(dir + x + "_-12345").put('\0');
  std::ofstream(dir + x + "_notanumber") << "keep";
  std::ofstream(dir + "0OIl_12") << "keep";
  reopen();
  EXPECT_FALSE(std::filesystem::exists(dir + x + "_-12345"));
  EXPECT_TRUE(std::filesystem::exists(dir + x + "_notanumber"));
  EXPECT_TRUE(std::filesystem::exists(dir + "0OIl_12"));
  EXPECT_EQ(fileBytes(x), record(B));
  EXPECT_EQ(get("b"), B);
}

INSTANTIATE_TEST_SUITE_P(Backends, Defragment, ::testing::Values("leveldb", "sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace stor
