// The export and import commands of the tool (`-s export`, `-s import`): they
// move metadata and file data between a running server's admin console and
// dump files, over the console's WebSocket endpoints (sys::AdminWsClient).
// Options come from sys::Flags; messages go to `out`; each returns the tool's
// exit code: 0 when the console finished the export or import, 1 for every
// failure. An import waits for a silent console up to sys::ImportIdleTimeout.
#pragma once

#include <ostream>

namespace sys {

// Every metadata pair ("/export") into a metadata dump.
int exportmeta(std::ostream& out);
// The metadata of the path ids -start.. (-limit of them) ("/exportincr").
int exportincr(std::ostream& out);
// The contents of the path ids -start.. (-limit of them) ("/exportfile") into a
// file-data dump, zlib-compressed records with -gz.
int exportfile(std::ostream& out);
// A metadata dump (-o) into the console ("/import"), overwriting with -cover.
int importmeta(std::ostream& out);
// A file-data dump (-o) into the console ("/importfile").
int importfile(std::ostream& out);

}  // namespace sys
