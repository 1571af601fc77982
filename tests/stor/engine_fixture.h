// An engine over a fresh directory and a chosen metadata store, for the tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/tempdir.h"
#include "forwarding_db.h"
#include "pelkit/util/bytes.h"
#include "stor/datafile.h"
#include "stor/engine.h"
#include "stor/keys.h"
#include "stor/service.h"
#include "stub/records.h"

namespace stortest {

// The business error a status answers through the hook slots.
inline sys::ERROR biz(const stor::Status& s) { return stor::BusinessError(s); }

inline sys::DBConfig storeConfig(const std::string& backend, const std::string& dir) {
  sys::DBConfig c = stor::DefaultConfig(backend == "sqlite" ? 2 : 0);
  c.Path = backend == "sqlite" ? dir + "/kivdb/kiv.db" : dir + "/kivdb";
  return c;
}

class EngineTest : public ::testing::TestWithParam<std::string> {
 protected:
  static constexpr int64_t kFileSize = 64 * 1024;

  void SetUp() override {
    cfg_.fileDir = dir_ / "kivfile";
    cfg_.fileSize = kFileSize;
    open();
  }
  void TearDown() override {
    if (e_) e_->close();
    stor::CloseStores();
  }

  // Opens (or reopens) the engine over the test's directory.
  void open() {
    auto db = stor::New(storeConfig(GetParam(), dir_.str()));
    ASSERT_FALSE(db.status) << db.status.ToString();
    db_ = db.value;
    e_ = std::make_unique<stor::fileEg>(wrapStore_ ? wrapStore_(db_) : db_, cfg_);
    stor::Status s = e_->start();
    ASSERT_FALSE(s) << s.ToString();
  }
  void reopen() {
    e_->close();
    stor::CloseStores();
    e_.reset();
    open();
  }

  // Reopens the engine over a test store of type D wrapping the real one.
  template <class D>
  std::shared_ptr<D> reopenOver() {
    e_->close();
    stor::CloseStores();
    e_.reset();
    auto db = stor::New(storeConfig(GetParam(), dir_.str()));
    EXPECT_FALSE(db.status) << db.status.ToString();
    db_ = db.value;
    auto wrapped = std::make_shared<D>(db_);
    e_ = std::make_unique<stor::fileEg>(wrapStore_ ? wrapStore_(wrapped) : wrapped, cfg_);
    stor::Status s = e_->start();
    EXPECT_FALSE(s) << s.ToString();
    return wrapped;
  }

  // The stored bytes; "" for a path that is not stored, and a failed test for
  // any other answer.
  std::string get(const std::string& path) {
    auto r = e_->getData(path);
    EXPECT_TRUE(!r.status || r.status.IsNotFound()) << path << ": " << r.status.ToString();
    return r.value.ToString();
  }
  int64_t append(const std::string& path, const std::string& data, int32_t type = 0) {
    auto r = e_->append(path, data, type);
    EXPECT_FALSE(r.status) << path << ": " << r.status.ToString();
    return r.value;
  }

  // Drops what the read path's index holds for the path or content of these
  // bytes, so that the next read of it asks the store, as a read does once the
  // index has let the entry go.
  void unindex(const std::string& bytes) { e_->index()->Erase(stor::LocIndex::Key(e_->fingerprint(bytes))); }

  // What the store holds: a content's record, a data file's removed size and
  // used length, and every pair in key order.
  stub::KivFileBean bean(const std::string& data) {
    stub::KivFileBean b;
    auto r = db_->Get(e_->fingerprint(data));
    if (!r.status) b.ParseFromString(r.value);
    return b;
  }
  int64_t rmsize(const std::string& node) {
    stub::KivNodeBean nb;
    nb.ParseFromString(db_->Get(stor::NodeKey(*stor::strToInt(node))).value);
    return nb.rmsize();
  }
  int64_t usedLength(const std::string& node) {
    return pelkit::util::BytesToInt64(db_->Get(stor::LengthKey(*stor::strToInt(node))).value);
  }
  std::vector<std::pair<std::string, std::string>> dump() {
    std::vector<std::pair<std::string, std::string>> out;
    db_->Scan("", [&](std::string_view k, std::string_view v) {
      out.emplace_back(k, v);
      return true;
    });
    return out;
  }

  kivtest::TempDir dir_;
  stor::EngineConfig cfg_;
  stor::DBPtr db_;  // the store itself, for looking at what it holds
  // When set, the engine runs over the store this makes of db_.
  std::function<stor::DBPtr(stor::DBPtr)> wrapStore_;
  std::unique_ptr<stor::fileEg> e_;
};

}  // namespace stortest
