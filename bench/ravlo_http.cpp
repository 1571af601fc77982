// HTTP server of the framework bench: serves one small in-memory body on one
// route ("/small.txt", keep-alive) for a load tool. bench/http_vs_nginx.sh runs
// it beside nginx serving a file of the same size and drives both with wrk.
//
// usage: bench_ravlo_http --port <n> [--size <bytes>]
// Runs until its standard input closes.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "ravlo/ravlo.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  int port = 0;
  size_t size = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--size") == 0) size = std::strtoul(argv[i + 1], nullptr, 10);
  }
  if (port <= 0) {
    std::cerr << "usage: bench_ravlo_http --port <n> [--size <bytes>]\n";
    return 2;
  }
  auto body = std::make_shared<const std::string>(size, 'x');
  auto rv = ravlo::NewRavlo();
  rv->Handle("/small.txt", [body](ravlo::HttpContext& ctx) {
    ctx.Writer().Header().set(boost::beast::http::field::content_type, "text/plain");
    ctx.ResponseBytes(200, pelkit::util::SharedBytes(body, *body));
  });
  thrift::Error err;
  std::thread server([&] { err = rv->HttpStart("127.0.0.1:" + std::to_string(port)); });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  rv->Close();
  server.join();
  if (err && !ravlo::IsServerClosed(err)) {
    std::cerr << "bench_ravlo_http: " << err.Text() << "\n";
    return 1;
  }
  return 0;
}
