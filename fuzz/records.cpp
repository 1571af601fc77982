// Fuzz target: the engine's stored records as read back from the metadata store
// and the data files: content, listing and node records, data-file and
// compaction-leftover names, record headers. Whatever decodes must encode and
// decode to itself: a content record the engine takes names the data file whose
// name its id encodes to, a name read as an id is that id's name, and a header
// written for a fingerprint and length reads as exactly those.
// Byte 0: the length of the fingerprint in a header (mod 33); the rest is the record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pelkit/util/bytes.h"
#include "stor/datafile.h"
#include "stor/defrag.h"
#include "stor/engine.h"
#include "stub/kiv.pb.h"

namespace {

// A protobuf record of type R read from `bytes`: when it parses, its encoding
// parses to a record with the same encoding.
template <class R>
void RoundTrip(std::string_view bytes) {
  R first;
  if (!first.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return;
  const std::string encoded = first.SerializeAsString();
  R second;
  if (!second.ParseFromString(encoded) || second.SerializeAsString() != encoded) abort();
}

void ContentRecord(std::string_view bytes) {
  stub::KivFileBean bean;
  const std::optional<int64_t> file = stor::parseBean(bytes, bean);
  if (!file) return;
  if (stor::intToStr(*file) != bean.storenode() || bean.offset() < 0 || bean.size() < 0) abort();
  stub::KivFileBean again;
  const std::optional<int64_t> second = stor::parseBean(bean.SerializeAsString(), again);
  if (second != file || again.SerializeAsString() != bean.SerializeAsString()) abort();
}

void Names(std::string_view bytes) {
  if (std::optional<int64_t> id = stor::strToInt(bytes); id && stor::intToStr(*id) != bytes) abort();
  if (bytes.size() >= 8) {
    // Every id but 0 (whose name would be empty) has a name that reads back as it.
    const int64_t id = pelkit::util::BytesToInt64(bytes.substr(0, 8));
    if (id != 0 && stor::strToInt(stor::intToStr(id)) != id) abort();
  }
  if (std::optional<std::string> node = stor::leftoverOf(bytes)) {
    // The leftover of a compaction is "<data file>_<number>": its data file is the name before '_'.
    if (bytes.substr(0, node->size()) != *node || bytes.size() <= node->size() || bytes[node->size()] != '_' ||
        !stor::strToInt(*node)) {
      abort();
    }
  }
}

void Header(std::string_view bytes, size_t fpLen) {
  if (bytes.size() < fpLen + 4) return;
  const std::string_view fp = bytes.substr(0, fpLen);
  const int64_t stored = stor::storedLength(bytes, fpLen);
  if (!stor::headerIs(bytes, fp, stored)) abort();
  if (stored >= 0 && stor::headerIs(bytes, fp, stored + 1)) abort();
  // A header written for this fingerprint and length reads as them.
  const std::string written = std::string(fp) + pelkit::util::Int32ToBytes(static_cast<int32_t>(stored));
  if (stor::storedLength(written, fpLen) != stored || !stor::headerIs(written, fp, stored)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  RoundTrip<stub::KivFileBean>(bytes);
  RoundTrip<stub::KivPathBean>(bytes);
  RoundTrip<stub::KivNodeBean>(bytes);
  ContentRecord(bytes);
  Names(bytes);
  Header(bytes, data[0] % 33);
  return 0;
}
