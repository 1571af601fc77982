// The engine's path operations over both metadata stores: key schema, record
// format, reference counts, deduplication, file switching and the mends to
// collisions, torn records and listings.
#include "stor/engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "common/hex.h"
#include "engine_fixture.h"
#include "pelkit/util/bytes.h"
#include "pelkit/util/crc.h"
#include "stor/keys.h"
#include "stub/records.h"
#include "util/nodeid.h"

namespace stor {
namespace {

using stortest::biz;

using stortest::EngineTest;

using kivtest::Hex;

class Engine : public EngineTest {
 protected:
  bool hasContent(const std::string& data) { return db_->Has(e_->fingerprint(data)); }
  std::string fileBytes(const std::string& node, size_t n) {
    std::ifstream in(cfg_.fileDir + "/" + node, std::ios::binary);
    std::string s(n, '\0');
    in.read(s.data(), static_cast<std::streamsize>(n));
    return s;
  }
  void patchFile(const std::string& node, int64_t offset, std::string_view bytes) {
    int fd = ::open((cfg_.fileDir + "/" + node).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  // Every pair of the store in key order, as hex key -> hex value.
  std::vector<std::pair<std::string, std::string>> dump() {
    std::vector<std::pair<std::string, std::string>> out;
    db_->Scan("", [&](std::string_view k, std::string_view v) {
      out.emplace_back(Hex(k), Hex(v));
      return true;
    });
    return out;
  }
};

TEST_P(Engine, GoldenKeyDumpAndRecordBytes) {
  const std::string node = e_->current()->Node;
  const int64_t id = *strToInt(node);
  EXPECT_EQ(append("a/b.txt", "abc"), 1);

  const std::string crcAbc = pelkit::util::Int64ToBytes(static_cast<int64_t>(pelkit::util::CRC64("abc")));
  const std::string crcPath = pelkit::util::Int64ToBytes(static_cast<int64_t>(pelkit::util::CRC64("a/b.txt")));
  // The record: fingerprint, 00 00 00 03, the bytes; zeros after it.
  std::string head = fileBytes(node, 64);
  EXPECT_EQ(Hex(head.substr(0, 15)), Hex(crcAbc + std::string("\x00\x00\x00\x03", 4) + "abc"));
  EXPECT_EQ(head.find_first_not_of('\0', 15), std::string::npos);

  stub::KivFileBean fb;
  fb.set_storenode(node);
  fb.set_offset(0);
  fb.set_size(3);
  fb.set_compresstype(0);
  fb.set_refercount(1);
  auto listing = db_->Get(PathIdKey(1));
  ASSERT_FALSE(listing.status);
  stub::KivPathBean pb;
  ASSERT_TRUE(pb.ParseFromString(listing.value));
  EXPECT_EQ(pb.path(), "a/b.txt");
  EXPECT_GT(pb.timestramp(), 0);

  std::vector<std::pair<std::string, std::string>> want = {
      {"0000" + Hex("a/b.txt"), Hex(pelkit::util::Int64ToBytes(1))},
      {"01" + Hex(pelkit::util::Int64ToBytes(id)), Hex(pelkit::util::Int64ToBytes(15))},
      {"060004000000000000", Hex(node)},
      {"070008000000000000", Hex(pelkit::util::Int64ToBytes(1))},
      {"080010000000000000" "0000000000000001", Hex(listing.value)},
      {"090020000000000000", Hex(pelkit::util::Int64ToBytes(1))},
      {Hex(pelkit::util::Int64ToBytes(id)), "0800"},
      {Hex(crcAbc), Hex(fb.SerializeAsString())},
      {Hex(crcPath), Hex(crcAbc)},
      {"7f01", Hex("1.0.8")},
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(dump(), want);
}

TEST_P(Engine, DedupCountsReferencesAndWritesNoSecondRecord) {
  const std::string node = e_->current()->Node;
  EXPECT_EQ(append("p1", "same bytes"), 1);
  const int64_t used = usedLength(node);
  EXPECT_EQ(append("p2", "same bytes"), 2);
  EXPECT_EQ(usedLength(node), used);
  EXPECT_EQ(bean("same bytes").refercount(), 2);
  EXPECT_EQ(append("p3", "same bytes"), 3);
  EXPECT_EQ(bean("same bytes").refercount(), 3);
  EXPECT_EQ(get("p2"), "same bytes");

  auto again = e_->append("p1", "same bytes", 0);
  EXPECT_EQ(biz(again.status), sys::ERR_EXIST);
  EXPECT_EQ(bean("same bytes").refercount(), 3);
  EXPECT_EQ(e_->count(), 3);
  EXPECT_EQ(e_->seq(), 3);
}

TEST_P(Engine, ReferenceCountsAndDeadBytesThroughOverwriteDeleteRename) {
  const std::string node = e_->current()->Node;
  append("a", "one");
  append("b", "one");
  append("c", "two");
  // Overwrite: "one" loses a reference, stays.
  ASSERT_EQ(biz(e_->append("a", "three", 0).status), nullptr);
  EXPECT_EQ(bean("one").refercount(), 1);
  EXPECT_EQ(rmsize(node), 0);
  // Rename keeps the counts.
  ASSERT_EQ(biz(e_->modify("b", "b2")), nullptr);
  EXPECT_EQ(bean("one").refercount(), 1);
  EXPECT_EQ(get("b2"), "one");
  EXPECT_EQ(get("b"), "");
  // Overwriting the last path of "one" removes it and counts its bytes dead.
  ASSERT_EQ(biz(e_->append("b2", "two", 0).status), nullptr);
  EXPECT_FALSE(hasContent("one"));
  EXPECT_EQ(rmsize(node), 3);
  EXPECT_EQ(bean("two").refercount(), 2);
  // Deleting: the last path removes the content.
  ASSERT_EQ(biz(e_->delData("c")), nullptr);
  EXPECT_EQ(bean("two").refercount(), 1);
  ASSERT_EQ(biz(e_->delData("b2")), nullptr);
  EXPECT_FALSE(hasContent("two"));
  EXPECT_EQ(rmsize(node), 6);
  EXPECT_EQ(e_->count(), 1);
  EXPECT_EQ(biz(e_->delData("b2")), sys::ERR_NOTEXIST);
  EXPECT_EQ(get("a"), "three");
}

TEST_P(Engine, ParameterAndRenameErrors) {
  append("x", "1");
  append("y", "2");
  struct {
    std::string from, to;
    sys::ERROR want;
  } cases[] = {
      {"x", "x", sys::ERR_PARAMS}, {"x", "", sys::ERR_PARAMS},         {"", "z", sys::ERR_PARAMS},
      {"x", "y", sys::ERR_NEWPATHEXIST}, {"nope", "z", sys::ERR_NOTEXIST},
      // The new path's key is the content record of "2" (a path equal to a
      // stored content): no such path exists, and the rename would overwrite it.
      {"x", "2", sys::ERR_UNDEFINED},
  };
  const auto before = dump();
  for (const auto& c : cases) EXPECT_EQ(biz(e_->modify(c.from, c.to)), c.want) << c.from << "->" << c.to;
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(bean("2").refercount(), 1);
  EXPECT_EQ(biz(e_->append("", "d", 0).status), sys::ERR_PARAMS);
  EXPECT_EQ(biz(e_->append("p", "", 0).status), sys::ERR_PARAMS);
  EXPECT_EQ(biz(e_->append("p", std::string(kFileSize + 1, 'x'), 0).status), sys::ERR_OVERSIZE);
  EXPECT_EQ(get("x"), "1");
  EXPECT_EQ(get("y"), "2");
}

TEST_P(Engine, RenameCarriesTheListing) {
  append("old", "body");
  ASSERT_EQ(biz(e_->modify("old", "new")), nullptr);
  auto list = e_->findLike("").value;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Id, 1);
  EXPECT_EQ(list[0].Path, "new");
  EXPECT_EQ(list[0].Size, 4);
  EXPECT_FALSE(db_->Has(PathKey("old")));
}

TEST_P(Engine, SwitchesFilesWhenARecordReachesExactlyTheFileSize) {
  const std::string first = e_->current()->Node;
  const int64_t h = static_cast<int64_t>(e_->headerLen());
  append("f1", std::string(1000, 'a'));
  int64_t used = usedLength(first);
  // A record ending one byte short of the size fits.
  int64_t fill = kFileSize - used - 1 - h;
  append("f2", std::string(static_cast<size_t>(fill), 'b'));
  EXPECT_EQ(e_->current()->Node, first);
  EXPECT_EQ(usedLength(first), kFileSize - 1);
  // A one-byte record now reaches exactly the size: it goes to a new file.
  append("f3", "c");
  const std::string second = e_->current()->Node;
  EXPECT_NE(second, first);
  EXPECT_EQ(bean("c").storenode(), second);
  EXPECT_EQ(bean("c").offset(), 0);
  EXPECT_EQ(db_->Get(keyCurrentNode).value, second);
  EXPECT_EQ(get("f2"), std::string(static_cast<size_t>(fill), 'b'));
  EXPECT_EQ(get("f3"), "c");
}

TEST_P(Engine, RecordThatCanNeverFitIsRefusedWithoutSwitching) {
  const std::string first = e_->current()->Node;
  const int64_t h = static_cast<int64_t>(e_->headerLen());
  auto r = e_->append("big", std::string(static_cast<size_t>(kFileSize - h), 'z'), 0);
  EXPECT_EQ(biz(r.status), sys::ERR_OVERSIZE);
  EXPECT_EQ(e_->current()->Node, first);
  EXPECT_EQ(usedLength(first), 0);
  EXPECT_EQ(e_->count(), 0);
}

TEST_P(Engine, PreparesTheNextFilePastNinetyPercentAndSwitchesToIt) {
  const std::string first = e_->current()->Node;
  append("a", std::string(static_cast<size_t>(kFileSize * 0.85), 'a'));
  e_->waitPreparing();
  EXPECT_EQ(e_->prepared(), nullptr);
  append("b", std::string(static_cast<size_t>(kFileSize * 0.06), 'b'));
  e_->waitPreparing();
  auto prepared = e_->prepared();
  ASSERT_NE(prepared, nullptr);
  EXPECT_TRUE(isEmptyBigFile(*Env::Default(), cfg_.fileDir + "/" + prepared->Node, e_->fingerprintLen()));
  append("c", std::string(static_cast<size_t>(kFileSize * 0.2), 'c'));
  EXPECT_EQ(e_->current()->Node, prepared->Node);
  EXPECT_EQ(e_->prepared(), nullptr);
  size_t files = 0;
  for (auto& f : std::filesystem::directory_iterator(cfg_.fileDir)) files += f.is_regular_file();
  EXPECT_EQ(files, 2u);
}

TEST_P(Engine, CompressionTypesRoundTrip) {
  const std::string text(3000, 'q');
  for (int32_t type : {0, 1, 2, 3, 11, 12, -1}) {
    std::string path = std::string("t").append(std::to_string(type));
    std::string data = text + path;
    append(path, data, type);
    EXPECT_EQ(get(path), data) << type;
    EXPECT_EQ(bean(data).compresstype(), type);
  }
  EXPECT_EQ(bean(text + "t12").size(), static_cast<int64_t>(text.size() + 3));
}

TEST_P(Engine, KeyCollisionsAreRefusedAndHarmNothing) {
  // The path's text equals the content: both records would share one key.
  EXPECT_EQ(biz(e_->append("abc", "abc", 0).status), sys::ERR_UNDEFINED);
  EXPECT_EQ(e_->count(), 0);

  // A content record sits where a new path's record would go.
  append("holder", "xyz");
  EXPECT_EQ(biz(e_->append("xyz", "other", 0).status), sys::ERR_UNDEFINED);
  EXPECT_EQ(get("holder"), "xyz");
  EXPECT_EQ(bean("xyz").refercount(), 1);

  // A path record sits where a new content's record would go.
  append("q", "D");
  EXPECT_EQ(biz(e_->append("p2", "q", 0).status), sys::ERR_UNDEFINED);
  EXPECT_EQ(get("q"), "D");
  EXPECT_EQ(e_->count(), 2);
}

TEST_P(Engine, DedupComparesTheStoredBytes) {
  append("a", "genuine");
  // Damage the stored bytes (as a forged fingerprint would present them).
  auto b = bean("genuine");
  patchFile(b.storenode(), b.offset() + static_cast<int64_t>(e_->headerLen()), "GENUINE");
  EXPECT_EQ(biz(e_->append("b", "genuine", 0).status), sys::ERR_UNDEFINED);
  EXPECT_EQ(bean("genuine").refercount(), 1);
  EXPECT_EQ(get("b"), "");
}

TEST_P(Engine, TornRecordIsAnErrorAndIsNotDeletedByListings) {
  append("torn", "payload");
  append("fine", "other");
  auto b = bean("payload");
  // The header no longer carries the recorded length.
  patchFile(b.storenode(), b.offset() + static_cast<int64_t>(e_->fingerprintLen()), std::string("\x00\x00\x00\x09", 4));
  reopen();  // a fresh cache
  auto torn = e_->getData("torn");
  EXPECT_EQ(torn.status.code(), Status::Code::kCorruption) << torn.status.ToString();
  EXPECT_TRUE(torn.value.empty());
  EXPECT_TRUE(e_->has("torn").value);
  // A listing states sizes from the stored form without decoding it: damage
  // past what the form states shows only when the file is read, and the
  // listing neither leaves the path out nor drops it.
  auto all = e_->findLike("");
  EXPECT_FALSE(all.status) << all.status.ToString();
  EXPECT_EQ(all.value.size(), 2u);
  auto list = e_->findLike("f").value;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Path, "fine");
  EXPECT_TRUE(e_->has("torn").value);
  EXPECT_EQ(e_->count(), 2);
}

TEST_P(Engine, ListingsStateEveryContentsSizeWithoutDecodingIt) {
  struct Stored {
    std::string path;
    int32_t type;
    std::string data;
  };
  std::vector<Stored> files;
  for (int32_t type : {0, 1, 2, 3, 11, 12}) {
    for (size_t n : {size_t{1}, size_t{700}, size_t{60000}}) {
      std::string data;
      while (data.size() < n) data += "file " + std::to_string(type) + " line " + std::to_string(data.size()) + "\n";
      data.resize(n);
      files.push_back({"t" + std::to_string(type) + "/" + std::to_string(n), type, data});
      append(files.back().path, data, type);
    }
  }
  const auto sizes = [&] {
    std::map<std::string, int64_t> out;
    for (const auto& b : e_->findLike("t").value) out[b.Path] = b.Size;
    return out;
  };
  auto listed = sizes();
  ASSERT_EQ(listed.size(), files.size());
  for (const Stored& f : files) EXPECT_EQ(listed[f.path], static_cast<int64_t>(f.data.size())) << f.path;
  auto page = e_->findLimit(e_->seq(), 1000).value;
  ASSERT_EQ(page.size(), files.size());
  for (const auto& b : page) EXPECT_EQ(b.Size, listed[b.Path]) << b.Path;

  // Damage past the preamble of a Snappy record and in a raw record: reading
  // them fails, and listing them still states their sizes, which the stored
  // forms record. A damaged zlib stream, whose length is counted by decoding,
  // fails the listing as reading it fails.
  const auto damage = [&](const std::string& data) {
    auto b = bean(data);
    patchFile(b.storenode(), b.offset() + static_cast<int64_t>(e_->headerLen()) + b.size() / 2, "\xff\xfe\xfd");
  };
  damage(files[5].data);  // Snappy, 60000 bytes
  damage(files[2].data);  // raw, 60000 bytes
  reopen();
  EXPECT_EQ(e_->getData(files[5].path).status.code(), Status::Code::kCorruption);
  EXPECT_EQ(e_->getData(files[2].path).status.code(), Status::Code::kCorruption);
  EXPECT_EQ(sizes(), listed);
  damage(files[11].data);  // zlib level 1, 60000 bytes
  reopen();
  EXPECT_EQ(e_->getData(files[11].path).status.code(), Status::Code::kCorruption);
  EXPECT_EQ(biz(e_->findLike("t3/").status), sys::ERR_UNDEFINED);
  EXPECT_EQ(e_->findLike("t2/").value.size(), 3u);
}

TEST_P(Engine, ListingsDropPathsWhoseContentIsGone) {
  append("keep", "k");
  append("lost", "l");
  ASSERT_FALSE(db_->Del(e_->fingerprint("l")));
  reopen();
  auto list = e_->findLike("").value;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Path, "keep");
  EXPECT_TRUE(e_->has("lost").status.IsNotFound());
  EXPECT_FALSE(db_->Has(e_->fingerprint("lost")));
}

TEST_P(Engine, ReadOfAPathOverwrittenMeanwhileFindsItStored) {
  // A reader resolves the path to its first content; the path is overwritten
  // and the first content's record goes before the reader loads it. The path
  // exists throughout, so the reader answers its new bytes.
  for (bool viaHas : {false, true}) {
    SCOPED_TRACE(viaHas);
    auto gate = reopenOver<stortest::ReadGate>();
    const std::string path = viaHas ? "h" : "g", first = path + "-first", second = path + "-second";
    append(path, first);
    unindex(first);
    std::string got;
    std::thread reader([&] {
      gate->arm(e_->fingerprint(first));
      got = viaHas ? (e_->has(path).value ? second : "absent") : get(path);
    });
    gate->reached.get_future().wait();
    append(path, second);
    gate->release.set_value();
    reader.join();
    EXPECT_EQ(got, second);
  }
}

TEST_P(Engine, ListingDropsOnlyAPathWhoseContentIsStillGone) {
  // A listing that found a path's content gone while the path was overwritten
  // must not drop the path: it names the new content by then.
  auto gate = reopenOver<stortest::ReadGate>();
  append("dir/p", "first");
  for (bool byId : {false, true}) {
    SCOPED_TRACE(byId);
    if (byId) {
      gate = reopenOver<stortest::ReadGate>();
      append("dir/p", "first");
    }
    unindex("first");
    std::thread lister([&] {
      gate->arm(e_->fingerprint("first"));
      if (byId) e_->findLimit(e_->seq(), 10);
      else e_->findLike("dir/");
    });
    gate->reached.get_future().wait();
    append("dir/p", "second");  // the first content's record goes
    gate->release.set_value();
    lister.join();
    EXPECT_EQ(get("dir/p"), "second");
    EXPECT_EQ(e_->count(), 1);
    ASSERT_FALSE(e_->delData("dir/p"));
  }
}

// Counts the store's point reads.
class CountingReads final : public stortest::ForwardingDB {
 public:
  using ForwardingDB::ForwardingDB;
  std::atomic<int> gets{0};
  Result<std::string> Get(std::string_view k) override {
    ++gets;
    return in_->Get(k);
  }
};

TEST_P(Engine, ReadsFindWhatAppendsAndEarlierReadsPutInTheIndex) {
  auto store = reopenOver<CountingReads>();
  append("fresh", "appended bytes");
  store->gets = 0;
  EXPECT_EQ(get("fresh"), "appended bytes");  // the append put its path and content
  EXPECT_EQ(store->gets.load(), 0);

  store = reopenOver<CountingReads>();  // a new index: the store answers, once
  store->gets = 0;
  EXPECT_EQ(get("fresh"), "appended bytes");
  EXPECT_EQ(store->gets.load(), 2);
  EXPECT_EQ(get("fresh"), "appended bytes");
  EXPECT_EQ(store->gets.load(), 2);

  // What the index holds follows every change of the store.
  append("fresh", "overwritten");
  EXPECT_EQ(get("fresh"), "overwritten");
  ASSERT_EQ(biz(e_->modify("fresh", "renamed")), nullptr);
  EXPECT_EQ(get("fresh"), "");
  EXPECT_EQ(get("renamed"), "overwritten");
  ASSERT_EQ(biz(e_->delData("renamed")), nullptr);
  EXPECT_EQ(get("renamed"), "");
  append("again", "appended bytes");  // the first content, stored anew
  EXPECT_EQ(get("again"), "appended bytes");
}

TEST_P(Engine, ListingByIdAndPrefix) {
  append("dir/a", "1");
  append("dir/b", "2");
  append("other", "3");
  auto byPrefix = e_->findLike("dir/").value;
  ASSERT_EQ(byPrefix.size(), 2u);
  EXPECT_EQ(byPrefix[0].Path, "dir/a");
  EXPECT_EQ(byPrefix[1].Path, "dir/b");

  // Ids 5 and 4 are not given yet and count toward the limit.
  auto page = e_->findLimit(5, 10).value;
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].Id, 3);
  EXPECT_EQ(page[2].Id, 1);
  EXPECT_EQ(e_->findLimit(5, 4).value.size(), 2u);
  EXPECT_TRUE(e_->findLimit(20, 10).value.empty());
  EXPECT_TRUE(e_->findLimit(3, 0).value.empty());
}

TEST_P(Engine, ListingByIdFromFarBelowTheFirstId) {
  append("a", "1");
  // Nothing lies below id 1, however far below the listing starts.
  EXPECT_TRUE(e_->findLimit(0, 10).value.empty());
  auto r = e_->findLimit(INT64_MIN, 10);
  EXPECT_FALSE(r.status) << r.status.ToString();
  EXPECT_TRUE(r.value.empty());
  EXPECT_TRUE(e_->findLimit(-5, INT64_MAX).value.empty());
}

TEST_P(Engine, UsedLengthCoversEveryRecordAcrossRestarts) {
  const std::string node = e_->current()->Node;
  append("a", "first");
  append("b", "second");
  const int64_t h = static_cast<int64_t>(e_->headerLen());
  EXPECT_EQ(usedLength(node), 2 * h + 11);
  reopen();
  EXPECT_EQ(e_->current()->Node, node);
  append("c", "third");
  EXPECT_EQ(bean("third").offset(), 2 * h + 11);
  EXPECT_EQ(get("a"), "first");
  EXPECT_EQ(get("b"), "second");
  EXPECT_EQ(get("c"), "third");
}

TEST_P(Engine, IdCounterNeverFallsBehindTheListings) {
  append("a", "1");
  append("b", "2");
  ASSERT_FALSE(db_->Put(keySeq, BE64(1)));  // a stale counter
  reopen();
  EXPECT_EQ(e_->seq(), 2);
  EXPECT_EQ(append("c", "3"), 3);
}

TEST_P(Engine, OtherModesGiveNoIdsOrListings) {
  cfg_.mode = 0;
  reopen();
  EXPECT_EQ(append("m", "x"), 0);
  EXPECT_TRUE(e_->findLike("").value.empty());
  EXPECT_EQ(get("m"), "x");
  EXPECT_EQ(e_->count(), 1);
  EXPECT_EQ(biz(e_->delData("m")), nullptr);
}

TEST_P(Engine, StopsAnsweringAfterClose) {
  append("a", "1");
  e_->close();
  EXPECT_EQ(biz(e_->append("b", "2", 0).status), sys::ERR_STOPSERVICE);
  EXPECT_EQ(biz(e_->delData("a")), sys::ERR_STOPSERVICE);
  EXPECT_EQ(biz(e_->modify("a", "c")), sys::ERR_STOPSERVICE);
  EXPECT_EQ(biz(e_->getData("a").status), sys::ERR_STOPSERVICE);
  EXPECT_EQ(biz(e_->has("a").status), sys::ERR_STOPSERVICE);
  EXPECT_EQ(biz(e_->findLike("").status), sys::ERR_STOPSERVICE);
  stor::CloseStores();
  open();
  EXPECT_EQ(get("a"), "1");
}

TEST_P(Engine, ServesReadsFromOpenAndWritesFromStart) {
  append("a", "1");
  e_->close();
  stor::CloseStores();
  auto db = stor::New(stortest::storeConfig(GetParam(), dir_.str()));
  ASSERT_FALSE(db.status);
  fileEg e(db.value, cfg_);
  EXPECT_EQ(biz(e.append("b", "2", 0).status), sys::ERR_STOPSERVICE);
  EXPECT_EQ(biz(e.getData("a").status), sys::ERR_STOPSERVICE);
  ASSERT_FALSE(e.open());
  EXPECT_EQ(e.getData("a").value.view(), "1");
  EXPECT_TRUE(e.getData("b").status.IsNotFound());
  EXPECT_EQ(e.findLike("").value.size(), 1u);
  EXPECT_EQ(biz(e.append("b", "2", 0).status), sys::ERR_STOPSERVICE);
  EXPECT_EQ(biz(e.delData("a")), sys::ERR_STOPSERVICE);
  ASSERT_FALSE(e.start());
  EXPECT_FALSE(e.append("b", "2", 0).status);
  EXPECT_EQ(e.getData("b").value.view(), "2");
  e.close();
}

TEST_P(Engine, StartupSweepRemovesOnlyUntouchedFiles) {
  const std::string first = e_->current()->Node;
  // An empty current file is swept and replaced.
  reopen();
  EXPECT_FALSE(std::filesystem::exists(cfg_.fileDir + "/" + first));
  const std::string second = e_->current()->Node;
  EXPECT_NE(second, first);
  EXPECT_EQ(db_->Get(keyCurrentNode).value, second);

  append("a", "1");
  // A file whose first bytes are zero but whose used length the store records stays.
  const std::string kept = intToStr(util::CreateNodeId());
  std::ofstream(cfg_.fileDir + "/" + kept) << std::string(100, '\0');
  ASSERT_FALSE(db_->Put(LengthKey(*strToInt(kept)), BE64(50)));
  // Names that are not ours stay too; a compaction's leftover is undone and goes.
  std::ofstream(cfg_.fileDir + "/notours") << std::string(100, '\0');
  std::ofstream(cfg_.fileDir + "/" + kept + "_123") << std::string(100, '\0');
  // An untouched prepared file goes.
  const std::string stray = intToStr(util::CreateNodeId());
  std::ofstream(cfg_.fileDir + "/" + stray) << std::string(100, '\0');
  reopen();
  EXPECT_TRUE(std::filesystem::exists(cfg_.fileDir + "/" + second));
  EXPECT_TRUE(std::filesystem::exists(cfg_.fileDir + "/" + kept));
  EXPECT_TRUE(std::filesystem::exists(cfg_.fileDir + "/notours"));
  EXPECT_FALSE(std::filesystem::exists(cfg_.fileDir + "/" + kept + "_123"));
  EXPECT_FALSE(std::filesystem::exists(cfg_.fileDir + "/" + stray));
  EXPECT_EQ(get("a"), "1");
}

TEST_P(Engine, ReopensANewFileWhenTheRecordedOneIsGone) {
  append("a", "1");
  const std::string first = e_->current()->Node;
  e_->close();
  stor::CloseStores();
  std::filesystem::remove(cfg_.fileDir + "/" + first);
  open();
  EXPECT_NE(e_->current()->Node, first);
  EXPECT_EQ(db_->Get(keyCurrentNode).value, e_->current()->Node);
}

TEST_P(Engine, VersionIsWrittenOnceAndKept) {
  EXPECT_EQ(db_->Get(keyVersion).value, "1.0.8");
  ASSERT_FALSE(db_->Put(keyVersion, "1.0.7"));
  reopen();
  EXPECT_EQ(db_->Get(keyVersion).value, "1.0.7");
}

// Many tasks append, delete and rename over a few paths and contents; afterwards
// every reference count equals the number of paths that point at its content.
TEST_P(Engine, ConcurrentAppendDeleteRenameKeepCountsExact) {
  constexpr int kThreads = 8, kOps = 300, kPaths = 24, kContents = 6;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      for (int i = 0; i < kOps; ++i) {
        std::string p = std::string("p").append(std::to_string(rng() % kPaths));
        switch (rng() % 4) {
          case 0:
          case 1: e_->append(p, std::string("content-").append(std::to_string(rng() % kContents)), 0); break;
          case 2: e_->delData(p); break;
          default: e_->modify(p, std::string("p").append(std::to_string(rng() % kPaths))); break;
        }
      }
    });
  }
  for (auto& t : ts) t.join();

  std::map<std::string, int> refs;  // content fingerprint -> paths pointing at it
  int paths = 0;
  for (int i = 0; i < kPaths; ++i) {
    std::string p = std::string("p").append(std::to_string(i));
    auto r = db_->Get(e_->fingerprint(p));
    if (r.status) continue;
    ++paths;
    ++refs[r.value];
    EXPECT_EQ(get(p).substr(0, 8), "content-") << p;
  }
  EXPECT_EQ(e_->count(), paths);
  EXPECT_EQ(pelkit::util::BytesToInt64(db_->Get(keyCount).value), paths);
  for (int c = 0; c < kContents; ++c) {
    std::string data = std::string("content-").append(std::to_string(c));
    std::string fp = e_->fingerprint(data);
    auto it = refs.find(fp);
    if (it == refs.end()) {
      EXPECT_FALSE(db_->Has(fp)) << data;
    } else {
      EXPECT_EQ(bean(data).refercount(), it->second) << data;
    }
  }
  EXPECT_EQ(e_->findLike("p").value.size(), static_cast<size_t>(paths));
}

INSTANTIATE_TEST_SUITE_P(Backends, Engine, ::testing::Values("leveldb", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST(DataFileNames, AreCanonicalBase58) {
  int64_t id = util::CreateNodeId();
  std::string name = intToStr(id);
  EXPECT_EQ(strToInt(name), id);
  EXPECT_FALSE(strToInt("1" + name));  // the same value, not its canonical name
  EXPECT_FALSE(strToInt("0OIl"));
  EXPECT_FALSE(strToInt(""));
}

}  // namespace
}  // namespace stor
