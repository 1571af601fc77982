// Data-file node ids: random 64-bit ids whose last byte checks the other seven.
#pragma once

#include <cstdint>

namespace util {

// A fresh id: a 64-bit unique id whose big-endian last byte is replaced by the
// CRC-8 (polynomial 0x07) of the first seven.
int64_t CreateNodeId();

// True when the id's big-endian last byte is the CRC-8 of its first seven bytes.
bool CheckNodeId(int64_t id);

}  // namespace util
