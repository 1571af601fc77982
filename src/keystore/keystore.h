// The program's key store: opening the administrator key store of the data
// directory, and the node id of the process kept in it under "KIVUUID".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavrin/thrift/error.h"

namespace keystore {

// The node id: 0 until InitAdmin has run, then fixed for the life of the process.
extern int64_t UUID;

// Opens the key store of the data directory `dir` (the working directory when
// empty) and logs the node id. When it cannot be opened, prints
// "keystore init failed: <message>", closes every service and ends the process
// with code 1. The operation behind sys::KeyStoreInit.
void Init(std::string_view dir);

// Creates or opens <dir>/keystore.tdb (creating `dir`), loads it and establishes
// the node id: the stored one, or a new one that is stored.
thrift::Error InitAdmin(const std::string& dir);

// Opens <dir>/keystore.tdb (the directory must exist) and loads it; the node id
// is left alone. For the command-line tool.
thrift::Error LoadAdmin(const std::string& dir);

// Parses a stored node id: signed decimal, an optional sign, nothing else.
bool ParseNodeId(std::string_view text, int64_t& id);

// The package's registration: fills sys::KeyStoreInit with Init.
void Register();

}  // namespace keystore
