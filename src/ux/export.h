// The console's export and import WebSocket endpoints: "/export", "/exportincr",
// "/exportfile", "/import" and "/importfile". Every message is binary; a
// one-byte message is a status byte, any other one a record (the encoding of a
// SnapshotBean, SnapshotBeans or SnapshotFile), and a range request is 16
// bytes: start and limit, big-endian signed 64-bit.
//
// Server status bytes: 0 done, 1 verification failed (the connection closes 2 s
// later), 2 data error (the connection closes at once). An account runs at most
// kExportsPerAccount exports at once (another one is answered {2} at once), and
// an export whose next large record finds no room in the answer budgets
// (answer_budget.h) within 30 s ends with {2}. A file export sizes and counts
// each file before it is decoded, as the file reads do (sys::DecodeTarget),
// and sends it from where it was decoded. Client control bytes on
// the imports: 1 end of records, 2 overwrite existing entries, 3 keep them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ravlo/websocket.h"

namespace ravlo {
class Ravlo;
}  // namespace ravlo

namespace ux {

inline constexpr int kExportsPerAccount = 4;

// The open check of the five endpoints: the handshake's "username" and
// "password" headers must name an account (the stored digest is accepted in
// place of the password), checked through the login guard; the imports need an
// administrator. A refused connection (also one the guard refuses unchecked)
// gets the status 1 and is closed 2 s later, nothing of it read; an observer
// refused an import is closed with sys::kCloseNeedsAdministrator and the
// reason sys::kNeedsAdministrator.
void wsConfig(ravlo::HttpContext& ctx);

// A failure that an export or import endpoint met: one WARN line in kiv.log
// naming the route and the cause.
void wireWarn(std::string_view route, std::string_view cause);

// {1}: every metadata pair, one SnapshotBean per message, then {0}.
void exportHandler(ravlo::HttpContext& ctx);
// A range request: one SnapshotBeans per path id of the range, then {0}.
void exportIncrHandler(ravlo::HttpContext& ctx);
// A range request: one SnapshotFile per stored path id of the range, then {0}.
void exportFileHandler(ravlo::HttpContext& ctx);
// {2} or {3}, SnapshotBean records, {1}: each record imported, then {0}.
void importHandler(ravlo::HttpContext& ctx);
// {2} or {3}, SnapshotFile records, {1}: each file stored, then {0}.
void importfileHandler(ravlo::HttpContext& ctx);

// Forgets what the import endpoints keep for the connection (its overwrite
// switch and failure count); the endpoints' error callback, run when it ends.
void forgetImportState(ravlo::Websocket& ws);

// The largest message of each endpoint, from what it carries: the exports take
// requests of 1 or 16 bytes, "/import" a metadata record (as long as a dump
// allows), "/importfile" a file record that fits the largest stored file
// (sys::MaxWireMessage()).
inline constexpr int64_t kRequestMessageLimit = 1024;
int64_t wireMessageLimit(std::string_view route);

// The memory of "/importfile" messages in flight: room for four of the
// largest, half of it for one client address; an import counts the copy it
// decodes of a message with the message, so one address holds one largest
// message and its copy.
std::shared_ptr<ravlo::MessageMemory> importMemory();

// The configuration of an endpoint: no origin rule (credentials come only from
// handshake headers a browser cannot set), the open
// check (which decides before any message is read), the forgetting of the
// connection's import state when it ends, and the route's message limit; the
// file import's messages count against importMemory().
ravlo::WebsocketConfig wireConfig(std::string_view route);

// Mounts the five endpoints on `rv`, in the route table's order.
void registerWireRoutes(ravlo::Ravlo& rv);

}  // namespace ux
