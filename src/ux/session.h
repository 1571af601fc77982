// Console sessions: the map from a session id (carried by the session cookie) to
// the account that logged in, with server-side expiry.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pelkit/hashmap/map.h"

namespace ux {

// How long a session lives on the server (and its cookie in the browser).
inline constexpr std::chrono::seconds kSessionLifetime{86400};

// The account of a session, as it was when the session was made. A change of
// the account's password or type ends its sessions (SessionStore::DropAccount).
struct Session {
  std::string name;
  int8_t type = 0;
  std::chrono::steady_clock::time_point expires;
};

// A fresh session id: 128 random bits from the operating system as 32
// upper-case hexadecimal characters.
std::string newSessionId();

// The sessions of the process: in memory only, empty at start.
class SessionStore {
 public:
  // Makes a session for the account, valid for `lifetime`, and returns its id.
  std::string Create(std::string_view name, int8_t type,
                     std::chrono::steady_clock::duration lifetime = kSessionLifetime);
  // The session of `id` when it exists and has not expired (an expired one is
  // removed).
  std::optional<Session> Get(std::string_view id);
  // Ends every session of the account `name`.
  void DropAccount(std::string_view name);
  // Ends every session.
  void Clear();

 private:
  // Removes expired sessions, at most once an hour.
  void sweep(std::chrono::steady_clock::time_point now);

  pelkit::hashmap::MapL<std::string, Session> map_;
  std::mutex sweepMu_;
  std::chrono::steady_clock::time_point lastSweep_{};
};

// The console's sessions.
extern SessionStore sessionMap;

}  // namespace ux
