// The admin console as the registry's service of key 4: its route table on one
// framework server, listening on "webaddr" (TLS with the admin certificate
// settings, plain HTTP otherwise or when TLS fails).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "ravlo/ravlo.h"
#include "sys/server.h"

namespace ux {

class adminService final : public sys::Server {
 public:
  adminService();
  // Creates the configured first administrator, then serves the console on
  // sys::WebAddr until Close (returns at once when the address is empty).
  thrift::Error Serve() override;
  thrift::Error Close() override;

  // Registers the routes on the server and serves `addr`.
  thrift::Error _serve(const std::string& addr, const std::string& certFile, const std::string& keyFile);

 private:
  std::atomic<bool> isClose{false};
  std::shared_ptr<ravlo::Ravlo> rvAdmin;
};

// Registers the console's routes on `rv`, in the console's order: pages,
// toolkit files, data endpoints, the monitor, the upload API. No answer may
// be framed, and the monitor accepts only the console's own origin.
// Request bodies are limited to kFormBodyLimit, those of "/append/" to the
// largest storable file plus kUploadFraming.
void addConsoleRoutes(ravlo::Ravlo& rv);

// Puts the console into the server registry under key 4.
void RegisterAdmin();

}  // namespace ux
