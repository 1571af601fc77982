// The key schema of the metadata store: one flat key space in which path records,
// content records, per-file records, counters, path ids and listings are told
// apart by their length and first bytes. Integers are 8-byte big-endian.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace stor {

// 0x06 + BE64(2^50): name of the current data file.
extern const std::string keyCurrentNode;
// 0x07 + BE64(2^51): BE64(highest path id given).
extern const std::string keySeq;
// 0x08 + BE64(2^52): prefix of the listing records (+ BE64(id) -> KivPathBean).
extern const std::string prePathId;
// 0x09 + BE64(2^53): BE64(number of paths).
extern const std::string keyCount;
// 00 00: prefix of the path id records (+ path bytes -> BE64(id)).
extern const std::string prePath;
// 7F 01: the store version.
extern const std::string keyVersion;
// 0x01: prefix of the used-length records (+ BE64(file id)).
extern const std::string preNodeLength;

std::string BE64(int64_t v);
// Used length of data file `id`: BE64, or the single byte 00 for a file just made current.
std::string LengthKey(int64_t id);
// The node record (KivNodeBean {rmsize}) of data file `id`.
std::string NodeKey(int64_t id);
std::string PathIdKey(int64_t id);
std::string PathKey(std::string_view path);

}  // namespace stor
