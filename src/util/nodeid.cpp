// Node ids with a CRC-8 check byte.
#include "util/nodeid.h"

#include <string_view>

#include "pelkit/util/bytes.h"
#include "pelkit/util/crc.h"
#include "pelkit/util/uuid64.h"

namespace util {

int64_t CreateNodeId() {
  char b[8];
  // The check byte overwrites b[7], so only the other 56 bits of the unique id survive in the node
  // id.
  pelkit::util::PutInt64(b, pelkit::util::UUID64());
  b[7] = static_cast<char>(pelkit::util::CRC8(std::string_view(b, 7)));
  return pelkit::util::BytesToInt64(std::string_view(b, 8));
}

bool CheckNodeId(int64_t id) {
  char b[8];
  pelkit::util::PutInt64(b, id);
  // Only the check byte is tested, so any value whose eighth byte is the CRC of the first seven
  // passes, whether or not CreateNodeId made it.
  return static_cast<uint8_t>(b[7]) == pelkit::util::CRC8(std::string_view(b, 7));
}

}  // namespace util
