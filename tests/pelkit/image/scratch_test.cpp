// The scratch directory of pixel caches past memory: made when missing, and
// the cache files a killed process left there removed, nothing else.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures.h"

namespace pelkit::image {
namespace {

TEST(Scratch, LeftoversOfAKilledProcessGoOthersStay) {
  kivtest::TempDir data("data");
  const std::string dir = data / "imagecache";
  ASSERT_FALSE(UseScratch(dir));
  EXPECT_TRUE(std::filesystem::is_directory(dir)) << "made when missing";
  kivtest::WriteFile(dir + "/magick-Ud-Npmps8bw_6kb4J", "a pixel cache");
  kivtest::WriteFile(dir + "/notes.txt", "someone else's");
  ASSERT_FALSE(UseScratch(dir));
  EXPECT_FALSE(std::filesystem::exists(dir + "/magick-Ud-Npmps8bw_6kb4J"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/notes.txt"));
  ASSERT_FALSE(UseScratch(imgtest::kEnv->scratch().str()));  // the other tests' directory again
}

TEST(Scratch, AFileWhereTheDirectoryShouldBeIsAnError) {
  kivtest::TempDir data("data");
  kivtest::WriteFile(data / "imagecache", "not a directory");
  EXPECT_TRUE(UseScratch(data / "imagecache"));
}

}  // namespace
}  // namespace pelkit::image
