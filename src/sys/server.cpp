// Start-up, shutdown and the server registry.
#include "sys/server.h"

#include <unistd.h>

#include <thread>

#include "sys/conf.h"
#include "sys/fmtlog.h"
#include "sys/hooks.h"
#include "sys/logsink.h"
#include "sys/pidfile.h"
#include "sys/shutdown.h"
#include "sys/startup.h"
#include "util/recover.h"

namespace sys {

ServerRegistry Servers;
std::vector<std::string> Args;

namespace {
server theServer;
}  // namespace

Server* const Service = &theServer;

void Init(int argc, char** argv) {
  Args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  SetDefaults();
}

std::string Banner() {
  static const char* const kRows[] = {
      "    ===    ===    ========    ===       ===     ",
      "    ===  ===        ====       ===     ===      ",
      "    =====           ====        ===   ===       ",
      "    ===  ===        ====         === ===        ",
      "    ===    ===    ========        =====         ",
  };
  const std::string border(68, '=');
  const std::string side(10, '=');
  std::string out = "\n\t" + border + "\n";
  for (const char* row : kRows) out += "\t" + side + row + side + "\n";
  out += "\t" + border + "\n\t";
  return out;
}

void startServices(std::chrono::milliseconds gap) {
  Servers.Ascend([gap](int64_t key, const std::shared_ptr<Server>& s) {
    std::thread([key, s] {
      // A failure thrown out of Serve ends that service, not the process.
      thrift::Error err = util::Recover([&] { return s->Serve(); },
                                        thrift::Error("service " + std::to_string(key) + " failed"));
      if (err) FmtLog(err);
    }).detach();
    std::this_thread::sleep_for(gap);
    return true;
  });
}

thrift::Error server::Close() {
  Servers.Descend([](int64_t, const std::shared_ptr<Server>& s) {
    try {
      (void)s->Close();
    } catch (...) {
      // A failing service must not keep the others from closing.
    }
    return true;
  });
  return {};
}

thrift::Error server::Serve() {
  praseflag();
  // The console's start installs the stop handler too; installing it here
  // already leaves no moment of the start at which a signal ends the process
  // without closing the services.
  InstallShutdownHandler();
  logRaw("\n");
  logInfo(Banner());
  if (KeyStoreInit) KeyStoreInit(DataDir);
  writePid(DataDir);
  startServices();
  for (;;) pause();
}

}  // namespace sys
