// The mapped append file: opening limits, the cursor's edges, writes at
// positions, flushing, views that outlive unmapping, and parallel appends.
#include "pelkit/mmap/mmap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/tempdir.h"

namespace pelkit::mmap {
namespace {

namespace fs = std::filesystem;

class MmapTest : public ::testing::Test {
 protected:
  // A file of `size` zero bytes, opened read-write.
  int MakeFile(int64_t size, const std::string& name = "data") {
    std::string path = Path(name);
    // O_TRUNC makes a reused name start over as a fresh file, and ftruncate then extends it with
    // zero bytes, so every test starts from size bytes of '\0'.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, size), 0);
    return fd;
  }
  std::shared_ptr<Mmap> Open(int64_t size, int64_t offset) {
    // The descriptor from MakeFile goes straight into NewMMAP, and the fixture keeps no copy of
    // it.
    auto [m, err] = NewMMAP(MakeFile(size), offset);
    EXPECT_FALSE(err) << err.Text();
    return m;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string FileText(const std::string& name = "data") const {
    // The buffer is sized from the file's current length, so a file cut by truncate reads back
    // shorter.
    std::string text(fs::file_size(dir_ / name), '\0');
    int fd = open(Path(name).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    close(fd);
    return text;
  }

  // tmp_ is declared before dir_, so it is built first; dir_'s initializer reads tmp_.path() and
  // would see an unbuilt object if the order were swapped.
  kivtest::TempDir tmp_{"mmap_test"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(MmapTest, OpeningChecksSizeAndOffset) {
  struct Case {
    int64_t size, offset;
    std::string error;  // empty: opens
  };
  // The offset must lie in [0, size). With a 100-byte file, 99 opens and 100 is refused, even
  // though Append can later move the cursor to exactly 100. A zero-size file is refused whatever
  // the offset.
  for (const auto& c : std::vector<Case>{
           {100, 0, ""},
           {100, 99, ""},
           {100, 100, "offset Exceeds the file limit"},
           {100, 1000, "offset Exceeds the file limit"},
           {100, -1, "negative offset"},
           {100, INT64_MIN, "negative offset"},
           {0, 0, "the file capacity is zero"},
       }) {
    auto [m, err] = NewMMAP(MakeFile(c.size), c.offset);
    EXPECT_EQ(err.Text(), c.error) << "size " << c.size << " offset " << c.offset;
    if (c.error.empty()) {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->FileSize(), c.size);
      EXPECT_EQ(m->Offset(), c.offset);
    } else {
      EXPECT_EQ(m, nullptr);
    }
  }
  // A path that does not exist fails in the open step, so the error text carries the "open "
  // prefix.
  auto [m, err] = OpenMMAP(Path("missing"), 0);
  EXPECT_EQ(m, nullptr);
  EXPECT_NE(err.Text().find("open "), std::string::npos) << err.Text();
}

TEST_F(MmapTest, AppendFillsTheFileToTheLastByteAndNoFurther) {
  // At cursor 90 of 100, ten bytes fill the file exactly: the start is 90 and the cursor becomes
  // 100.
  auto m = Open(100, 90);
  auto [start, err] = m->Append("0123456789");
  EXPECT_FALSE(err);
  EXPECT_EQ(start, 90);
  EXPECT_EQ(m->Offset(), 100);

  // One more byte would end at 101, so it is refused: the start comes back as 0 and the cursor
  // stays at 100.
  auto [start2, err2] = m->Append("x");
  EXPECT_EQ(err2.Text(), "exceeding file size limit");
  EXPECT_EQ(start2, 0);
  EXPECT_EQ(m->Offset(), 100);

  auto [empty_start, empty_err] = m->Append("");  // nothing to place: fits even here
  EXPECT_FALSE(empty_err);
  EXPECT_EQ(empty_start, 100);
  EXPECT_EQ(FileText().substr(90), "0123456789");
}

TEST_F(MmapTest, TooLongAppendChangesNothing) {
  auto m = Open(100, 10);
  // 10 + 91 = 101 passes the end. Reserve(INT64_MAX) must also give the size error, not wrap
  // around, and a negative length has its own message.
  EXPECT_EQ(m->Append(std::string(91, 'a')).err.Text(), "exceeding file size limit");
  EXPECT_EQ(m->Reserve(INT64_MAX).err.Text(), "exceeding file size limit");
  EXPECT_EQ(m->Reserve(-1).err.Text(), "negative length");
  EXPECT_EQ(m->Offset(), 10);
  // The file is still all zeros, so none of the refused calls wrote a byte.
  EXPECT_EQ(FileText(), std::string(100, '\0'));
}

TEST_F(MmapTest, WriteAtRaisesTheCursorOnly) {
  struct Case {
    int64_t cursor, position, length;
    std::string error;
    int64_t cursor_after;
  };
  // The cursor becomes max(cursor, position + length). 50+5=55 beats 20, and 55 leaves 80 alone.
  // 95+5=100 fits exactly, while 96+5=101 does not. Position 101 is refused even with zero bytes,
  // because the start is past the end. INT64_MAX+5 is refused rather than wrapped.
  for (const auto& c : std::vector<Case>{
           {20, 50, 5, "", 55},
           {80, 50, 5, "", 80},
           {20, 95, 5, "", 100},
           {20, 96, 5, "exceeding file size limit", 20},
           {20, 101, 0, "exceeding file size limit", 20},
           {20, INT64_MAX, 5, "exceeding file size limit", 20},
           {20, -1, 5, "negative offset", 20},
       }) {
    auto m = Open(100, c.cursor);
    std::string bytes(static_cast<size_t>(c.length), 'w');
    auto err = m->WriteAt(bytes, c.position);
    EXPECT_EQ(err.Text(), c.error) << "cursor " << c.cursor << " position " << c.position;
    EXPECT_EQ(m->Offset(), c.cursor_after) << "cursor " << c.cursor << " position " << c.position;
    if (c.error.empty()) {
      EXPECT_EQ(FileText().substr(static_cast<size_t>(c.position), bytes.size()), bytes);
    } else {
      // After a refused write the whole file is unchanged zeros.
      EXPECT_EQ(FileText(), std::string(100, '\0'));
    }
  }
}

TEST_F(MmapTest, ReadsAreViewsWithinTheFile) {
  auto m = Open(100, 0);
  ASSERT_FALSE(m->Append("hello").err);
  // Reserve only moves the cursor and hands back a writable span at 5; the caller fills those
  // bytes itself, as the copy below does.
  auto [r, err] = m->Reserve(6);
  ASSERT_FALSE(err);
  EXPECT_EQ(r.start, 5);
  std::copy_n(" world", 6, r.bytes.data());

  auto [view, rerr] = m->Read(0, 11);
  ASSERT_FALSE(rerr);
  EXPECT_EQ(view.view(), "hello world");
  EXPECT_EQ(view.data(), m->Bytes().data());  // no copy: the mapping itself

  struct Case {
    int64_t offset, length;
    std::string error;
  };
  // Read needs 0 ≤ offset and offset + length ≤ 100. An empty read at 100 is allowed. 99+2=101 is
  // refused, and 1+INT64_MAX is refused too, not wrapped.
  for (const auto& c : std::vector<Case>{
           {100, 0, ""},
           {99, 1, ""},
           {99, 2, "read beyond the end of the file"},
           {101, 0, "read beyond the end of the file"},
           {1, INT64_MAX, "read beyond the end of the file"},
           {-1, 1, "negative offset"},
           {0, -1, "negative length"},
       }) {
    EXPECT_EQ(m->Read(c.offset, c.length).err.Text(), c.error)
        << "offset " << c.offset << " length " << c.length;
  }
}

// Views share ownership of the mapping: they stay readable after Unmap and
// after the Mmap itself is gone (a view into released memory would fault here).
TEST_F(MmapTest, ViewsOutliveUnmapping) {
  // Three 4096-byte units, so the whole-mapping view spans more than the written bytes; the last
  // byte is checked below.
  auto m = Open(4096 * 3, 0);
  ASSERT_FALSE(m->Append("kept").err);
  // Both views are taken while mapped; everything after Unmap reads through them alone.
  auto whole = m->Bytes();
  auto part = m->Read(0, 4).value;

  // After Unmap, every operation answers "the file is unmapped" instead of touching the memory.
  EXPECT_FALSE(m->Unmap());
  EXPECT_FALSE(m->Mapped());
  EXPECT_TRUE(m->Bytes().empty());
  EXPECT_EQ(m->Append("x").err.Text(), "the file is unmapped");
  EXPECT_EQ(m->Read(0, 1).err.Text(), "the file is unmapped");
  EXPECT_EQ(m->WriteAt("x", 0).Text(), "the file is unmapped");
  EXPECT_EQ(m->Flush().Text(), "the file is unmapped");
  EXPECT_FALSE(m->UnmapAndCloseFile());  // again: harmless
  // Dropping the last Mmap reference leaves the two views as the only owners.
  m.reset();

  EXPECT_EQ(part.view(), "kept");
  ASSERT_EQ(whole.size(), 4096u * 3);
  EXPECT_EQ(whole.view().substr(0, 4), "kept");
  // The final byte was never written, so it still reads as zero.
  EXPECT_EQ(whole.view()[4096 * 3 - 1], '\0');
}

// A file cut while a view of its whole mapping is in use: once the tail is
// detached, the view reads the kept bytes and zeros past the cut, where a
// read of a page past the end of the file would otherwise fault (SIGBUS).
TEST_F(MmapTest, FileCutBeneathADetachedTailNeverFaults) {
  // The cuts use the real page size, so they land exactly on a page boundary or in the middle of a
  // page.
  const int64_t page = sysconf(_SC_PAGESIZE);
  // This only creates the five-page file and drops its mapping; each round below reopens it by
  // path.
  Open(5 * page, 0).reset();
  // The cuts are 1.5 pages (inside a page), exactly 2 pages (on a boundary) and 1 byte (almost
  // everything cut away).
  for (const int64_t cut : {page + page / 2, 2 * page, int64_t{1}}) {
    SCOPED_TRACE(cut);
    std::shared_ptr<Mmap> m = OpenMMAP(Path("data"), 0).value;
    ASSERT_TRUE(m);
    // All five pages are filled with 'r' and flushed, so the file holds them before it is cut.
    ASSERT_FALSE(m->WriteAt(std::string(static_cast<size_t>(5 * page), 'r'), 0));
    ASSERT_FALSE(m->Flush());
    const util::SharedBytes view = m->Bytes();
    // The tail is detached before the truncate. The death test below shows that reading past the
    // cut without this step kills the process.
    ASSERT_FALSE(m->DetachTail(cut));
    ASSERT_EQ(::truncate(Path("data").c_str(), cut), 0);
    // For example, with cut = 1.5 pages the first byte that is not 'r' is at index cut, and every
    // byte from there on is zero.
    EXPECT_EQ(view.view().find_first_not_of('r'), static_cast<size_t>(cut));
    EXPECT_EQ(view.view().find_first_not_of('\0', static_cast<size_t>(cut)), std::string_view::npos);
    // On disk only the first cut bytes remain.
    EXPECT_EQ(FileText(), std::string(static_cast<size_t>(cut), 'r'));
    ASSERT_FALSE(m->Unmap());
    ASSERT_EQ(::truncate(Path("data").c_str(), 5 * page), 0);  // the next case starts whole
  }
  auto m = Open(3 * page, 0);
  // DetachTail accepts offsets from 0 to FileSize: one byte past the end and -1 are refused.
  EXPECT_EQ(m->DetachTail(3 * page + 1).Text(), "offset outside the file");
  EXPECT_EQ(m->DetachTail(-1).Text(), "offset outside the file");
  // An offset equal to the file size detaches an empty tail and succeeds.
  EXPECT_FALSE(m->DetachTail(3 * page));  // nothing past the end: nothing to do
}

// Without a detached tail the same read faults: what the test above guards.
TEST_F(MmapTest, ReadPastACutWithoutADetachedTailFaults) {
  // The threadsafe style runs the death statement in a freshly started child rather than a plain
  // fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int64_t page = sysconf(_SC_PAGESIZE);
  auto m = Open(3 * page, 0);
  const util::SharedBytes view = m->Bytes();
  // The file shrinks to one page while the view still spans three.
  ASSERT_EQ(::truncate(Path("data").c_str(), page), 0);
  // Index 2*page falls in a page that lies wholly past the new end of the file; any message is
  // accepted as long as the child dies.
  EXPECT_DEATH(
      {
        volatile char c = view.view()[static_cast<size_t>(2 * page)];
        (void)c;
      },
      "");
}

TEST_F(MmapTest, CloseFlushesThenUnmaps) {
  auto m = Open(100, 0);
  ASSERT_FALSE(m->Append("abc").err);
  // Close leaves the file unmapped, and "abc" is then read back from the file itself.
  EXPECT_FALSE(m->Close());
  EXPECT_FALSE(m->Mapped());
  EXPECT_EQ(FileText().substr(0, 3), "abc");
}

// Synchronous writes reach the file, also when the range starts inside a page.
TEST_F(MmapTest, SynchronousWritesFlushTheirRange) {
  // The cursor starts at 4097, one byte past a 4096 boundary, so the first synced range does not
  // begin on such a boundary.
  auto m = Open(4096 * 3, 4097);
  auto [start, err] = m->AppendSync("synced");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(start, 4097);
  // Bytes 8190 and 8191 are written; the pair ends right at the 8192 boundary.
  EXPECT_FALSE(m->WriteAtSync("at", 8190));  // across a page boundary
  EXPECT_FALSE(m->AppendSync("").err);
  // An empty range at exactly the end is accepted, while (size-1, 2) reaches one byte past the end
  // and is refused.
  EXPECT_FALSE(m->SyncToDisk(4096 * 3, 0));
  EXPECT_FALSE(m->Flush());
  EXPECT_EQ(m->SyncToDisk(4096 * 3 - 1, 2).Text(), "exceeding file size limit");
  EXPECT_EQ(m->SyncToDisk(-1, 1).Text(), "negative offset");
  std::string text = FileText();
  EXPECT_EQ(text.substr(4097, 6), "synced");
  EXPECT_EQ(text.substr(8190, 2), "at");
}

TEST_F(MmapTest, CreateAllocatesANewZeroedFile) {
  std::string path = Path("fresh");
  // 1 << 20 is 1,048,576 bytes.
  auto [m, err] = CreateMMAP(path, 1 << 20);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(m->FileSize(), 1 << 20);
  EXPECT_EQ(m->Offset(), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
  // st_blocks counts 512-byte units, so 1 MiB needs at least 2048 allocated blocks; fewer would
  // mean holes.
  EXPECT_GE(st.st_blocks * 512, 1 << 20) << "the file is sparse";
  // umask can only be read by setting it, so it is set to 0 and put straight back; with 022 the
  // expected mode is 0644.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  ASSERT_FALSE(m->Append("first").err);

  // An existing file is never replaced; nothing is left behind by a refusal.
  auto again = CreateMMAP(path, 100);
  // Creating over an existing path fails in the open step, and the size and first bytes below show
  // the old file was left untouched.
  EXPECT_NE(again.err.Text().find("open "), std::string::npos) << again.err.Text();
  EXPECT_EQ(fs::file_size(path), 1u << 20);
  EXPECT_EQ(FileText("fresh").substr(0, 5), "first");
  // Zero capacity is refused before anything is created, so no "none" file exists afterwards.
  EXPECT_EQ(CreateMMAP(Path("none"), 0).err.Text(), "the file capacity is zero");
  EXPECT_FALSE(fs::exists(Path("none")));

  // Reopening at offset 5 makes the next Append land just after "first", at 5.
  auto reopened = OpenMMAP(path, 5);
  ASSERT_FALSE(reopened.err);
  EXPECT_EQ(reopened.value->Read(0, 5).value.view(), "first");
  EXPECT_EQ(reopened.value->Append("second").value, 5);
}

// Threads append records of different lengths at once: the ranges are disjoint,
// cover the file from the old cursor without gaps, and hold their own bytes.
TEST_F(MmapTest, ParallelAppendsGetDisjointRanges) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  int64_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    // total uses the same length formula as the records below, so each record is 1 to 37 bytes
    // long.
    for (int i = 0; i < kPerThread; ++i) total += 1 + (t * 7 + i) % 37;
  }
  // The extra 30 bytes hold the two-thread warm-up (10 + 20), so the file is exactly full once
  // every record is placed.
  auto m = Open(total + 30, 0);
  // The two-append case first: starts {0, 10} or {0, 20}, cursor 30.
  std::vector<int64_t> starts(2);
  {
    std::thread a([&] { starts[0] = m->Append(std::string(10, 'a')).value; });
    std::thread b([&] { starts[1] = m->Append(std::string(20, 'b')).value; });
    a.join();
    b.join();
  }
  // If b wins the race it gets 0 and a gets 20, which gives {20, 0}.
  EXPECT_TRUE((starts == std::vector<int64_t>{0, 10} || starts == std::vector<int64_t>{20, 0}))
      << starts[0] << "," << starts[1];
  EXPECT_EQ(m->Offset(), 30);

  std::vector<std::vector<std::pair<int64_t, std::string>>> placed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string rec(static_cast<size_t>(1 + (t * 7 + i) % 37), static_cast<char>('A' + t));
        auto [start, err] = m->Append(rec);
        // A thread that hits an error stops early; the per-thread size check below catches the
        // shortfall.
        if (err) return;
        placed[t].emplace_back(start, std::move(rec));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m->Offset(), total + 30);
  EXPECT_EQ(m->Append("x").err.Text(), "exceeding file size limit");

  std::vector<std::pair<int64_t, int64_t>> ranges;
  auto bytes = m->Bytes().view();
  for (const auto& per : placed) {
    ASSERT_EQ(per.size(), static_cast<size_t>(kPerThread));
    for (const auto& [start, rec] : per) {
      // Each record's bytes are still at its own start, so no other append overwrote them.
      ASSERT_EQ(bytes.substr(static_cast<size_t>(start), rec.size()), rec);
      ranges.emplace_back(start, start + static_cast<int64_t>(rec.size()));
    }
  }
  // Once sorted, the ranges must chain from 30 with each one starting where the last ended; a
  // mismatch means a gap or an overlap.
  std::sort(ranges.begin(), ranges.end());
  int64_t expect = 30;
  for (const auto& [b, e] : ranges) {
    ASSERT_EQ(b, expect) << "gap or overlap";
    expect = e;
  }
  EXPECT_EQ(expect, total + 30);
}

}  // namespace
}  // namespace pelkit::mmap
