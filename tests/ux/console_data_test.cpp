// The data behind the console's pages, over stand-in storage slots: paging
// arithmetic and its overflow checks, prefix search, the "/filedata" JSON byte
// for byte, the client address from the configuration file, the data-file list
// with its fragmentation figures, and one defragmentation at a time.
#include "ux/console_data.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "common/tempdir.h"
#include "pelkit/base58/base58.h"
#include "sys/conf.h"
#include "sys/flag.h"
#include "sys/hooks.h"
#include "util/nodeid.h"

namespace ux {
namespace {

// Stand-in listing slots over ids 1..seq; FindLimit records its arguments.
class ConsoleDataTest : public ::testing::Test {
 protected:
  // Seq and Count both return seq_, so the highest id and the total are one figure, 25 unless a
  // test changes it. The hooks read the fixture's members, so a test can set failing_ or seq_
  // after SetUp.
  void SetUp() override {
    sys::SetDefaults();
    // This file is absent until ClientAddressFollowsTheConfigurationFile writes it, so every other
    // test reads no reverse proxy. TearDown points the flag back before dir_ is removed.
    sys::Flags.c = dir_ / "none.json";
    sys::Seq = [this] { return seq_; };
    sys::Count = [this] { return seq_; };
    // Lists ids from min(start, seq_) down to 1, at most limit of them: start 5 with limit 10
    // gives ids 5 to 1. Each call is recorded so PagingArithmetic can check the exact start and
    // limit that searchByPage computed.
    sys::FindLimit = [this](int64_t start, int64_t limit) {
      calls_.emplace_back(start, limit);
      sys::Outcome<std::vector<sys::PathBean>> out;
      // The loop is skipped, so the error comes with an empty value. A caller that ignored err
      // would see an empty page, and the failure test checks that this does not happen.
      if (failing_) out.err = sys::ERR_UNDEFINED;
      for (int64_t id = std::min(start, seq_); !failing_ && id > 0 && static_cast<int64_t>(out.value.size()) < limit;
           --id) {
        std::string name = "f";  // by append: g++ 12's release build warns (falsely) on "f" + text
        out.value.push_back(Bean(id, name.append(std::to_string(id))));
      }
      return out;
    };
  }
  void TearDown() override {
    sys::SetDefaults();
    sys::Flags.c = "kiv.json";
  }
  // The id also fills the third field, which PrefixSearchListsHighestIdFirst reads back as Size,
  // so each size tells which entry it came from.
  static sys::PathBean Bean(int64_t id, std::string path) {
    return {id, std::move(path), id, 0};
  }

  kivtest::TempDir dir_{"console_data"};
  int64_t seq_ = 25;
  bool failing_ = false;
  std::vector<std::pair<int64_t, int64_t>> calls_;
};

// Without a last id, page p starts at 25 - (p - 1) * count, and a page below 1 counts as 1. Page 3
// of 10 gives 25 - 20 = 5, so FindLimit(5, 10) with current page 3. Page 4 gives 25 - 30 = -5,
// below id 1, so there is no call and no page. A last id that is lower moves the start to lastId -
// 1.
TEST_F(ConsoleDataTest, PagingArithmetic) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t page, count, lastId;
    std::optional<std::pair<int64_t, int64_t>> asked;  // FindLimit's arguments, none when not called
    int64_t current;
  } cases[] = {
      {1, 10, 0, {{25, 10}}, 1},
      {0, 10, 0, {{25, 10}}, 1},
      {-7, 10, 0, {{25, 10}}, 1},
      {3, 10, 0, {{5, 10}}, 3},
      {4, 10, 0, {}, 0},            // starts below id 1: no page
      {1, 10, 12, {{11, 10}}, 1},   // continues below the last id shown
      {1, 10, 30, {{25, 10}}, 1},   // a last id above the page is ignored
      {1, 0, 0, {}, 0},
      {1, -5, 0, {}, 0},
      {1, kMax, 0, {{25, kMaxPageCount}}, 1},  // the page size is capped
      {kMax, 1000, 0, {}, 0},                   // (page - 1) * count overflows
      {kMax, 1, 0, {}, 0},
  };
  for (const Case& c : cases) {
    calls_.clear();
    PageOutcome out = searchByPage(c.page, c.count, c.lastId);
    ASSERT_FALSE(out.err);
    const std::optional<FilePage>& page = out.value;
    SCOPED_TRACE(testing::Message() << "page " << c.page << " count " << c.count << " lastId " << c.lastId);
    if (c.asked) {
      ASSERT_EQ(calls_.size(), 1u);
      EXPECT_EQ(calls_[0], *c.asked);
      ASSERT_TRUE(page);
      EXPECT_EQ(page->CurrentNum, c.current);
      // TotalNum comes from the Count hook, not from how many rows were listed.
      EXPECT_EQ(page->TotalNum, 25);
    } else {
      EXPECT_TRUE(calls_.empty());
      EXPECT_FALSE(page);
    }
  }
  // A negative highest id cannot underflow either.
  seq_ = std::numeric_limits<int64_t>::min();
  // With the highest id at the int64 minimum, subtracting (3 - 1) * 1000 would pass below it.
  // searchByPage must return no page without listing anything.
  calls_.clear();
  EXPECT_FALSE(searchByPage(3, 1000, 0).value);
  EXPECT_TRUE(calls_.empty());
}

// failing_ makes FindLimit report ERR_UNDEFINED. Both searches must pass the error up with no page
// rather than turn it into an empty listing.
TEST_F(ConsoleDataTest, AStoreThatCannotListIsAFailureNotAnEmptyPage) {
  failing_ = true;
  PageOutcome byPage = searchByPage(1, 10, 0);
  EXPECT_EQ(byPage.err, sys::ERR_UNDEFINED);
  EXPECT_FALSE(byPage.value);
  sys::FindLike = [](std::string_view) { return sys::Outcome<std::vector<sys::PathBean>>{{}, sys::ERR_UNDEFINED}; };
  EXPECT_EQ(searchByPrev("a").err, sys::ERR_UNDEFINED);
}

// A value is read only when an optional sign and decimal digits fill the whole text within int64.
// Empty text, trailing letters, a leading space, a hex prefix or a value past 64 bits all give 0.
TEST_F(ConsoleDataTest, FormIntegers) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {{"12", 12}, {"+12", 12}, {"-3", -3}, {"", 0},  {"1x", 0}, {" 1", 0},
               {"0x10", 0}, {"99999999999999999999", 0}, {"9223372036854775807", 9223372036854775807}};
  for (const Case& c : cases) EXPECT_EQ(formInt(c.text), c.value) << c.text;
}

// FindLike returns the matches in id order 3, 9, 5, and searchByPrev must sort them highest first.
// An empty prefix or one with no matches gives no page. TotalNum is the number of matches, and the
// single page is page 1.
TEST_F(ConsoleDataTest, PrefixSearchListsHighestIdFirst) {
  sys::FindLike = [](std::string_view prefix) {
    sys::Outcome<std::vector<sys::PathBean>> out;
    if (prefix == "docs/") out.value = {Bean(3, "docs/a"), Bean(9, "docs/b"), Bean(5, "docs/c")};
    return out;
  };
  EXPECT_FALSE(searchByPrev("").value);
  EXPECT_FALSE(searchByPrev("nothing").value);
  std::optional<FilePage> page = searchByPrev("docs/").value;
  ASSERT_TRUE(page);
  EXPECT_EQ(page->CurrentNum, 1);
  EXPECT_EQ(page->TotalNum, 3);
  ASSERT_EQ(page->FS.size(), 3u);
  EXPECT_EQ(page->FS[0].Id, 9);
  EXPECT_EQ(page->FS[1].Id, 5);
  EXPECT_EQ(page->FS[2].Id, 3);
  EXPECT_EQ(page->FS[0].Size, 9);
}

// The layout is checked byte for byte: fixed field order and RevProxy present even when empty.
// Double quotes in names are escaped with a backslash while angle brackets stay as written, and no
// FS entries give [].
TEST_F(ConsoleDataTest, FileDataJsonLayout) {
  FilePage page;
  page.CurrentNum = 2;
  page.ClientPort = 4098;
  page.CliProtocol = "http://";
  page.TotalNum = 25;
  page.FS = {{15, "a/<b>\"c\".txt", "2024-05-06 07:08:09", 1024}, {14, "x", "2024-05-06 07:08:10", 0}};
  EXPECT_EQ(filePageJson(page),
            R"({"CurrentNum":2,"ClientPort":4098,"RevProxy":"","CliProtocol":"http://","TotalNum":25,"FS":[)"
            R"({"Id":15,"Name":"a/<b>\"c\".txt","Time":"2024-05-06 07:08:09","Size":1024},)"
            R"({"Id":14,"Name":"x","Time":"2024-05-06 07:08:10","Size":0}]})");
  page.FS.clear();
  EXPECT_EQ(filePageJson(page),
            R"({"CurrentNum":2,"ClientPort":4098,"RevProxy":"","CliProtocol":"http://","TotalNum":25,"FS":[]})");
}

TEST_F(ConsoleDataTest, ClientAddressFollowsTheConfigurationFile) {
  sys::ClientPort = 4321;
  ClientInfo plain = webclientInfo();
  EXPECT_EQ(plain.revProxy, "");
  EXPECT_EQ(plain.protocol, "http://");
  EXPECT_EQ(plain.port, 4321);
  sys::Conf.Ssl_crt = "c.pem";
  sys::Conf.Ssl_crt_key = "k.pem";
  EXPECT_EQ(webclientInfo().protocol, "https://");
  // The file is read again on every call.
  std::ofstream(dir_ / "none.json") << R"({"imgViewingRevProxy": "https://cdn.example/files/"})";
  ClientInfo proxied = webclientInfo();
  EXPECT_EQ(proxied.revProxy, "https://cdn.example/files/");
  EXPECT_EQ(proxied.protocol, "");
  EXPECT_EQ(proxied.port, 0);
  // A value that does not parse as a URL is dropped, giving an empty revProxy.
  std::ofstream(dir_ / "none.json") << R"({"imgViewingRevProxy": "not a url"})";
  EXPECT_EQ(webclientInfo().revProxy, "");
}

// A name passes only when it is the base58 form of a node id whose check holds. Flipping the id's
// lowest bit gives a name the check rejects, and path characters, an empty name and suffixes all
// fail.
TEST_F(ConsoleDataTest, DataFileNames) {
  const std::string good = pelkit::base58::EncodeForInt64(util::CreateNodeId());
  EXPECT_TRUE(validNodeName(good));
  std::string badCheck = pelkit::base58::EncodeForInt64(util::CreateNodeId() ^ 1);
  EXPECT_FALSE(validNodeName(badCheck));
  for (const char* bad : {"", "../x", "0OIl", "a/b", "1"}) EXPECT_FALSE(validNodeName(bad)) << bad;
  EXPECT_FALSE(validNodeName("1" + good));  // a leading zero digit is not the file's name
  EXPECT_FALSE(validNodeName(good + "_1"));
}

// Six files are written but only a, b and c are listed. empty is left out by IsEmptyBigFile, and
// the other two names fail validNodeName. c sits in a subdirectory, so the scan goes below the top
// level, and its 10 bytes show that FileSize comes from the file on disk.
TEST_F(ConsoleDataTest, FragmentListLeavesOutWhatIsNoDataFile) {
  const std::string a = pelkit::base58::EncodeForInt64(util::CreateNodeId());
  const std::string b = pelkit::base58::EncodeForInt64(util::CreateNodeId());
  const std::string c = pelkit::base58::EncodeForInt64(util::CreateNodeId());
  const std::string empty = pelkit::base58::EncodeForInt64(util::CreateNodeId());
  std::filesystem::create_directories(dir_ / "sub");
  for (const std::string& n : {a, b, empty, std::string("notbase58_0"), a + "_12"}) {
    std::ofstream(dir_ / n) << std::string(1000, 'd');
  }
  std::ofstream(dir_ / ("sub/" + c)) << std::string(10, 'd');
  sys::IsEmptyBigFile = [&](std::string_view full) { return full.ends_with(empty); };
  sys::FragAnalysis = [&](std::string_view node) {
    sys::Outcome<sys::FragBean> out;
    // FragmentSize is the bean's fourth figure minus its third plus its second: 1000 - 600 + 100 =
    // 500. ERR_DEFRAG_FORBID becomes status 2 with fragment size 0, and any other error becomes
    // status 0.
    if (node == a) out.value = {a, 100, 600, 1000};
    if (node == b) out.err = sys::ERR_DEFRAG_FORBID;
    if (node == c) out.err = sys::ERR_UNDEFINED;
    return out;
  };
  std::vector<FragmentBean> list = fragmentList(dir_.str());
  ASSERT_EQ(list.size(), 3u);
  std::map<std::string, FragmentBean> byName;
  for (const FragmentBean& f : list) byName[f.Name] = f;
  EXPECT_EQ(byName[a].Status, 1);
  EXPECT_EQ(byName[a].FragmentSize, 1000 - 600 + 100);
  EXPECT_EQ(byName[a].FileSize, 1000);
  EXPECT_EQ(byName[b].Status, 2);
  EXPECT_EQ(byName[b].FragmentSize, 0);
  EXPECT_EQ(byName[c].Status, 0);
  EXPECT_EQ(byName[c].FileSize, 10);
  // Entries come in descending Time order. Each Time has 19 characters, the length of the times in
  // FileDataJsonLayout.
  for (size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1].Time, list[i].Time);
  EXPECT_EQ(list[0].Time.size(), 19u);
  // A directory that does not exist gives an empty list rather than an error.
  EXPECT_TRUE(fragmentList(dir_ / "missing").empty());
}

// While the first call waits inside DefragAndCover, every other call gets the busy answer before
// its name is checked, as the empty name shows. Once the engine is free, an empty name gives an
// empty answer, a name failing validNodeName gives parameter error, and ERR_NOTEXIST from the
// engine gives not exist.
TEST_F(ConsoleDataTest, OneDefragmentationAtATime) {
  const std::string node = pelkit::base58::EncodeForInt64(util::CreateNodeId());
  // entered tells the test that the first call holds the flag. release is shared so the hook,
  // running on the async thread, can wait on it.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  sys::DefragAndCover = [&](std::string_view n) -> sys::ERROR {
    if (n != node) return sys::ERR_NOTEXIST;
    entered.set_value();
    released.wait();
    return nullptr;
  };
  auto first = std::async(std::launch::async, [&] { return defragNode(node); });
  // Without this wait the test's own call could take the flag first and block inside the hook
  // instead of seeing it busy.
  entered.get_future().wait();
  EXPECT_EQ(defragNode(node), R"({"status":false,"desc":"The system is defragmenting"})");
  EXPECT_EQ(defragNode(""), R"({"status":false,"desc":"The system is defragmenting"})");
  release.set_value();
  EXPECT_EQ(first.get(), R"({"status":true})");
  // Free again; names are checked before the engine sees them.
  EXPECT_EQ(defragNode(""), "");
  EXPECT_EQ(defragNode("../../etc"), R"({"status":false,"desc":"parameter error"})");
  EXPECT_EQ(defragNode(pelkit::base58::EncodeForInt64(util::CreateNodeId())),
            R"({"status":false,"desc":"not exist"})");
  // A failure inside the engine releases the flag too.
  sys::DefragAndCover = [](std::string_view) -> sys::ERROR { throw std::runtime_error("boom"); };
  EXPECT_THROW(defragNode(node), std::runtime_error);
  // Had the throw left the flag set, this call would get the busy answer instead of the engine's
  // error.
  sys::DefragAndCover = [](std::string_view) -> sys::ERROR { return sys::ERR_DEFRAG_FORBID; };
  EXPECT_EQ(defragNode(node), R"({"status":false,"desc":"operation files cannot be defragmented"})");
}

}  // namespace
}  // namespace ux
