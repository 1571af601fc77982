// Where the tests find the project's files: the source and build trees are
// compiled into every test, so a test runs the same from any working directory.
// A file that is not there fails the test with a message that names it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kivtest {

namespace detail {
inline std::string Existing(const char* root, std::string_view rel, const char* what) {
  std::string path = std::string(root) + "/" + std::string(rel);
  if (!std::filesystem::exists(path)) {
    ADD_FAILURE() << what << " " << path << " is missing"
                  << (std::string_view(what) == "built file" ? " (build every target of the build tree first)" : "");
  }
  return path;
}
}  // namespace detail

// <source tree>/<rel>, such as "tests/level1/e2e.py".
inline std::string SourcePath(std::string_view rel) {
  return detail::Existing(KIV_TEST_SOURCE_DIR, rel, "source file");
}

// <build tree>/<rel>, such as "src/kiv" or a test's helper program.
inline std::string BuildPath(std::string_view rel) {
  return detail::Existing(KIV_TEST_BINARY_DIR, rel, "built file");
}

}  // namespace kivtest
