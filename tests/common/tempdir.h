// The one temporary-directory helper of the tests: a fresh directory per test
// under the test's working directory (tests run in parallel), removed with
// everything in it when the helper goes away.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kivtest {

class TempDir {
 public:
  // <working directory>/<prefix>_XXXXXX, made at once.
  explicit TempDir(std::string_view prefix = "tmp") {
    std::string tmpl = (std::filesystem::current_path() / prefix).string() + "_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << tmpl << " failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory, absolute.
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // A path inside it.
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace kivtest
