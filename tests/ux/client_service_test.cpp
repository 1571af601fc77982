// The client file service's route served by the framework in this process, over
// a stand-in read hook, and asked with curl: the status and the headers of each
// kind of answer.
#include "ux/client_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/command.h"
#include "sys/conf.h"
#include "sys/hooks.h"

namespace {

using namespace std::chrono_literals;
using pelkit::util::SharedBytes;

class ClientRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    sys::SetDefaults();
    sys::GetData = [](std::string_view path) -> sys::Outcome<SharedBytes> {
      if (path == "boom") throw std::runtime_error("store failure");
      if (path == "failing") return {{}, sys::ERR_UNDEFINED};
      if (path == "a.txt") return {SharedBytes::Own("plain")};
      if (path == "page") return {SharedBytes::Own("<html><script>alert(1)</script></html>")};
      return {};
    };
    sys::GetDataTo = [](std::string_view path, sys::DecodeTarget&) { return sys::GetData(path); };
    rv = ravlo::NewRavlo();
    ASSERT_FALSE(rv->Handle("/", ux::loadHandler));
    rv->SetNoSniff(true);  // the client port's setting, which the route relies on
    server = std::jthread([this] { served = rv->HttpStart("127.0.0.1:0"); });
    for (int i = 0; i < 500 && rv->ListenPort() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(rv->ListenPort(), 0) << served.Text();
  }
  void TearDown() override {
    (void)rv->Close();
    server = {};
    sys::GetData = nullptr;
    sys::GetDataTo = nullptr;
  }

  // "<status> <content type> <nosniff header>" of one request.
  std::string ask(const std::string& path, const std::string& flags = "") {
    kivtest::CommandResult r = kivtest::Capture(
        "curl -s -o /dev/null " + flags + " -w '%{http_code} %{content_type} %header{x-content-type-options}' " +
        "'http://127.0.0.1:" + std::to_string(rv->ListenPort()) + path + "'");
    EXPECT_EQ(r.status, 0) << path;
    return r.out;
  }

  std::unique_ptr<ravlo::Ravlo> rv;
  thrift::Error served;
  std::jthread server;
};

TEST_F(ClientRoute, AnswersByKind) {
  EXPECT_EQ(ask("/a.txt"), "200 text/plain nosniff");
  EXPECT_EQ(ask("/a.txt", "-I"), "200 text/plain nosniff");
  EXPECT_EQ(ask("/page"), "200 application/octet-stream nosniff");  // never sniffed as a page
  EXPECT_EQ(ask("/none"), "404  nosniff");
  EXPECT_EQ(ask("/"), "404  nosniff");
  EXPECT_EQ(ask("/boom"), "500  nosniff");  // a failed read is no "absent"
  EXPECT_EQ(ask("/failing"), "500  nosniff");
}

}  // namespace
