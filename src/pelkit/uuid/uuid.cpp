// The identifier generator: a per-process base (random process part, hashed
// machine identity, an address of this process) and an atomic sequence.
#include "pelkit/uuid/uuid.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/random.h>
#include <unistd.h>
#include <xxhash.h>

namespace pelkit::uuid {

namespace {

// Writes the most significant byte first. For example, v = 0x0102 leaves dst[6] = 0x01, dst[7] =
// 0x02 and the other six bytes zero.
void PutBE64(uint8_t* dst, uint64_t v) noexcept {
  for (int i = 7; i >= 0; --i) {
    dst[i] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

// Appends the least significant byte first, the opposite of PutBE64; only the clock fallback of
// MachineId uses it.
void PutLE64(std::string& dst, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    dst.push_back(static_cast<char>(v & 0xFF));
    v >>= 8;
  }
}

// getrandom may return fewer bytes than asked, so this loops until all n are filled. EINTR is
// retried; any other failure or a zero return gives false with dst partly written.
bool RandomBytes(void* dst, size_t n) noexcept {
  auto* p = static_cast<uint8_t*>(dst);
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

uint64_t NanosNow() noexcept {
  return static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1));
}

// The seed of this package's keyed hash: random, never 0.
uint64_t Seed() noexcept {
  // Computed once, on the first call. A zero from getrandom is drawn again; after 8 tries or a
  // failed read the clock-based value is used, and a zero from that loops once more.
  static const uint64_t seed = [] {
    uint64_t s = 0;
    for (int tries = 0; s == 0; ++tries) {
      if (tries > 8 || !RandomBytes(&s, sizeof s)) s = NanosNow() ^ 0x9E3779B97F4A7C15ull;
    }
    return s;
  }();
  return seed;
}

uint64_t Hash64(const void* data, size_t n) noexcept { return XXH3_64bits_withSeed(data, n, Seed()); }

// The hardware addresses of the network interfaces, in listing order; falls back
// to random bytes, then to clock readings and heap addresses.
std::string MachineId() {
  std::string id;
  // Only link-layer entries carry hardware addresses. The length is clamped to the sll_addr array,
  // and addresses that are all zero bytes are skipped.
  if (ifaddrs* list = nullptr; getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
      const size_t n = ll->sll_halen < sizeof ll->sll_addr ? ll->sll_halen : sizeof ll->sll_addr;
      bool nonzero = false;
      for (size_t i = 0; i < n; ++i) nonzero |= ll->sll_addr[i] != 0;
      if (nonzero) id.append(reinterpret_cast<const char*>(ll->sll_addr), n);
    }
    freeifaddrs(list);
  }
  if (!id.empty()) return id;

  // With no usable interface address, 256 random bytes are used instead; if getrandom fails, the
  // string is rebuilt from scratch below.
  id.resize(256);
  if (RandomBytes(id.data(), id.size())) return id;

  id.clear();
  // Last resort: 128 passes, each appending a running clock sum and a fresh heap address (16
  // bytes, 2048 in all), with short sleeps of random length between them.
  std::minstd_rand pause(static_cast<uint32_t>(NanosNow()));
  uint64_t sum = 0;
  for (int pass = 0; pass < 128; ++pass) {
    sum += NanosNow();
    PutLE64(id, sum);
    auto buffer = std::make_unique<uint64_t>(0);
    PutLE64(id, reinterpret_cast<uintptr_t>(buffer.get()));
    std::this_thread::sleep_for(std::chrono::nanoseconds(pause() % 100));
  }
  return id;
}

// Built once by Base(). pid, rid and pidaddr are fixed after construction; only scale and seq
// change, and they change atomically, so NewUUID takes no lock.
struct LocalBase {
  uint8_t pid[8];
  uint8_t rid[8];
  uint8_t pidaddr[8];
  std::atomic<uint8_t> scale{0};
  std::atomic<uint64_t> seq{0};

  LocalBase() {
    const std::string machine = MachineId();
    PutBE64(rid, Hash64(machine.data(), machine.size()));
    if (!RandomBytes(pid, sizeof pid)) PutBE64(pid, static_cast<uint64_t>(getpid()));
    PutBE64(pidaddr, reinterpret_cast<uintptr_t>(&pid));
    std::mt19937_64 rng(NanosNow());
    // The sequence starts at a random point in [0, 2^60 - 2].
    seq.store(std::uniform_int_distribution<uint64_t>(0, (uint64_t{1} << 60) - 2)(rng));
  }

  // The next sequence value; raises `scale` when the sequence reaches all ones.
  uint64_t NextSeq() noexcept {
    // fetch_add returns the old value, so adding 1 gives the value this call owns. When that value
    // is all ones, scale is raised, so the hashed slice still differs after the counter wraps.
    const uint64_t s = seq.fetch_add(1, std::memory_order_relaxed) + 1;
    if (s == ~uint64_t{0}) scale.fetch_add(1, std::memory_order_relaxed);
    return s;
  }
};

LocalBase& Base() {
  static LocalBase base;
  return base;
}

}  // namespace

int64_t UUID::Int64() const noexcept {
  uint64_t v = 0;
  // Big-endian: bytes 01 00 00 00 00 00 00 00 give 0x0100000000000000. A top bit set in byte 0
  // makes the result negative.
  for (int i = 0; i < 8; ++i) v = (v << 8) | bytes[i];
  return static_cast<int64_t>(v);
}

UUID NewUUID() {
  LocalBase& base = Base();
  // The same sequence value feeds the hash of the first half and is stored plainly in the second
  // half.
  const uint64_t s = base.NextSeq();
  // 33 bytes: pid, rid and pidaddr at 8 bytes each, the 8-byte sequence, then the one-byte scale.
  uint8_t slice[33];
  std::memcpy(slice, base.pid, 8);
  std::memcpy(slice + 8, base.rid, 8);
  std::memcpy(slice + 16, base.pidaddr, 8);
  PutBE64(slice + 24, s);
  slice[32] = base.scale.load(std::memory_order_relaxed);

  UUID u;
  PutBE64(u.bytes.data(), Hash64(slice, sizeof slice));
  PutBE64(u.bytes.data() + 8, s);
  // The version nibble in byte 6 and the variant bits in byte 8 are set after both halves are
  // written, so they overwrite hash and sequence bits at those places.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

}  // namespace pelkit::uuid
