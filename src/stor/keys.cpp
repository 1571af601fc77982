// The fixed keys of the metadata store.
#include "stor/keys.h"

#include "pelkit/util/bytes.h"

namespace stor {

namespace {
// One tag byte followed by the integer's bytes, so each fixed key sorts and is told apart by its
// tag first.
std::string tagged(char tag, int64_t v) { return std::string(1, tag) + BE64(v); }
}  // namespace

std::string BE64(int64_t v) { return pelkit::util::Int64ToBytes(v); }

// Built at static initialisation, so code that runs before that must not read these keys.
const std::string keyCurrentNode = tagged(0x06, int64_t{1} << 50);
const std::string keySeq = tagged(0x07, int64_t{1} << 51);
const std::string prePathId = tagged(0x08, int64_t{1} << 52);
const std::string keyCount = tagged(0x09, int64_t{1} << 53);
const std::string prePath("\x00\x00", 2);
const std::string keyVersion("\x7f\x01", 2);
const std::string preNodeLength("\x01", 1);

// One 0x01 byte followed by the id's bytes; the fixed keys start with bytes 0x06 to 0x09, so the
// two never match.
std::string LengthKey(int64_t id) { return preNodeLength + BE64(id); }
// The bare integer with no prefix, so only its length tells it apart from the tagged keys.
std::string NodeKey(int64_t id) { return BE64(id); }
std::string PathIdKey(int64_t id) { return prePathId + BE64(id); }
std::string PathKey(std::string_view path) { return prePath + std::string(path); }

}  // namespace stor
