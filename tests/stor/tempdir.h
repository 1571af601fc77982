// A fresh directory per test under the test's working directory, removed at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace stortest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::current_path() / "stor_XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace stortest
