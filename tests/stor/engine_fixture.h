// An engine over a fresh directory and a chosen metadata store, for the tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/tempdir.h"
#include "stor/engine.h"

namespace stortest {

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
    ASSERT_FALSE(db.err) << db.err.Text();
    db_ = db.value;
    e_ = std::make_unique<stor::fileEg>(db_, cfg_);
    stor::Error err = e_->start();
    ASSERT_FALSE(err) << err.Text();
  }
  void reopen() {
    e_->close();
    stor::CloseStores();
    e_.reset();
    open();
  }

  std::string get(const std::string& path) { return e_->getData(path).ToString(); }
  int64_t append(const std::string& path, const std::string& data, int32_t type = 0) {
    auto r = e_->append(path, data, type);
    EXPECT_EQ(r.err, nullptr) << path << ": " << (r.err ? r.err->info : "");
    return r.value;
  }

  kivtest::TempDir dir_;
  stor::EngineConfig cfg_;
  stor::DBPtr db_;
  std::unique_ptr<stor::fileEg> e_;
};

}  // namespace stortest
