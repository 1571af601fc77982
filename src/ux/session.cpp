// Console sessions: random ids, expiry and removal by account.
#include "ux/session.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace ux {

// The process's single store, shared by all console requests.
SessionStore sessionMap;

std::string newSessionId() {
  unsigned char bits[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted, so the loop requests the
  // remainder until all 16 are filled; any other error throws.
  while (got < sizeof bits) {
    ssize_t n = getrandom(bits + got, sizeof bits - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id;
  id.reserve(32);
  for (unsigned char b : bits) {
    // The high nibble comes first, so the byte 0xA7 gives "A7".
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

std::string SessionStore::Create(std::string_view name, int8_t type, std::chrono::steady_clock::duration lifetime) {
  const auto now = std::chrono::steady_clock::now();
  // Sweeping before each insertion keeps expired sessions from piling up; within an hour of the
  // last sweep it does nothing.
  sweep(now);
  std::string id = newSessionId();
  map_.Put(id, Session{std::string(name), type, now + lifetime});
  return id;
}

std::optional<Session> SessionStore::Get(std::string_view id) {
  auto [session, found] = map_.Get(id);
  if (!found) return std::nullopt;
  // A session counts as expired from its exact expiry instant.
  if (session.expires <= std::chrono::steady_clock::now()) {
    map_.Del(id);
    return std::nullopt;
  }
  return session;
}

void SessionStore::DropAccount(std::string_view name) {
  map_.Range([&](const std::string& id, const Session& s) {
    if (s.name == name) map_.Del(id);
    return true;
  });
}

void SessionStore::Clear() {
  map_.Range([&](const std::string& id, const Session&) {
    map_.Del(id);
    return true;
  });
}

void SessionStore::sweep(std::chrono::steady_clock::time_point now) {
  {
    std::lock_guard lock(sweepMu_);
    // Only the timestamp is read and set under the lock, and the removal runs after the lock is
    // released. A second caller within the hour returns at once.
    if (now - lastSweep_ < std::chrono::hours(1)) return;
    lastSweep_ = now;
  }
  map_.Range([&](const std::string& id, const Session& s) {
    if (s.expires <= now) map_.Del(id);
    return true;
  });
}

}  // namespace ux
