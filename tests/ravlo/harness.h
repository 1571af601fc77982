// Test harness of the framework: a Ravlo serving on a free loopback port in a
// thread of its own, and curl run as a real peer against it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/tempdir.h"
#include "ravlo/ravlo.h"

extern char** environ;

namespace ravlotest {

// A started server; Close and join on destruction.
class Serving {
 public:
  // `start` runs in the server's thread (HttpStart by default).
  explicit Serving(std::function<void(ravlo::Ravlo&)> setup,
                   std::function<thrift::Error(ravlo::Ravlo&)> start = nullptr)
      : rv_(ravlo::NewRavlo()) {
    setup(*rv_);
    if (!start) start = [](ravlo::Ravlo& rv) { return rv.HttpStart("127.0.0.1:0"); };
    thread_ = std::thread([this, start] {
      err_ = start(*rv_);
      done_ = true;
    });
    for (int i = 0; i < 3000 && rv_->ListenPort() == 0 && !done_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~Serving() { Stop(); }
  // Closes the server and returns what the start operation returned.
  thrift::Error Stop() {
    if (thread_.joinable()) {
      rv_->Close();
      thread_.join();
    }
    return err_;
  }
  int port() const { return rv_->ListenPort(); }
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port()) + path;
  }
  ravlo::Ravlo& rv() { return *rv_; }

 private:
  std::unique_ptr<ravlo::Ravlo> rv_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  thrift::Error err_;
};

// Runs a program and returns its standard output.
inline std::string Run(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return out;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One curl transfer: status, every header block received (100 Continue
// included), body, and whether it opened a new connection.
struct Reply {
  int status = 0;
  std::string headers;
  std::string body;
  int connects = 0;
};

class Curl {
 public:
  explicit Curl(const kivtest::TempDir& dir) : dir_(dir) {}

  // curl -s <args...> <url>, with its header block and body captured.
  Reply Get(const std::string& url, std::vector<std::string> args = {}) {
    // Names built by append: g++ 12's optimiser sees a false overlap in "h" + std::string.
    std::string hdr = dir_ / std::string("h").append(std::to_string(n_));
    std::string body = dir_ / std::string("b").append(std::to_string(n_));
    ++n_;
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "60", "-D", hdr, "-o", body, "-w",
                                     "%{http_code} %{num_connects}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    std::istringstream out(Run(argv));
    Reply r;
    out >> r.status >> r.connects;
    r.headers = ReadFile(hdr);
    r.body = ReadFile(body);
    return r;
  }

  // Several transfers in one curl run (one connection when it can be kept):
  // the status and the connection count of each.
  std::vector<std::pair<int, int>> Many(const std::vector<std::string>& urls, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "60", "-w", "%{http_code} %{num_connects}\\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const std::string& u : urls) {
      argv.push_back("-o");
      argv.push_back("/dev/null");
      argv.push_back(u);
    }
    std::istringstream out(Run(argv));
    std::vector<std::pair<int, int>> got;
    for (int s, c; out >> s >> c;) got.emplace_back(s, c);
    return got;
  }

 private:
  const kivtest::TempDir& dir_;
  int n_ = 0;
};

// The value of a header in a header block (the last one of that name), "" when absent.
inline std::string HeaderOf(const std::string& block, const std::string& name) {
  std::istringstream in(block);
  std::string line, found;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':') {
      found = line.substr(name.size() + 1);
      while (!found.empty() && found.front() == ' ') found.erase(0, 1);
    }
  }
  return found;
}

// One request of a route table and what must come back.
struct RouteCase {
  std::string path;
  std::vector<std::string> args;  // more curl arguments
  int status;
  std::string body;
  std::string location;  // the Location header, "" when none
};

inline void CheckRoutes(Curl& curl, const Serving& s, const std::vector<RouteCase>& cases) {
  for (const RouteCase& c : cases) {
    Reply r = curl.Get(s.url(c.path), c.args);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(HeaderOf(r.headers, "Location"), c.location) << c.path;
  }
}

// Each path answers the body.
inline void CheckBodies(Curl& curl, const Serving& s, const std::vector<std::pair<std::string, std::string>>& cases) {
  for (const auto& [path, body] : cases) EXPECT_EQ(curl.Get(s.url(path)).body, body) << path;
}

}  // namespace ravlotest
