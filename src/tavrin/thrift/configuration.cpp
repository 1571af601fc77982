// Protocol limits, socket timeouts and the size check of lengths read from the wire.
#include "tavrin/thrift/configuration.h"

#include <string>

namespace thrift {

THeaderProtocolID TConfiguration::GetTHeaderProtocolID() const noexcept {
  // Only the two known ids pass; an unset id or any other value, e.g. 1, falls back to TBinary.
  if (THeaderProtocolId && (*THeaderProtocolId == static_cast<int32_t>(THeaderProtocolID::TBinary) ||
                            *THeaderProtocolId == static_cast<int32_t>(THeaderProtocolID::TCompact))) {
    return static_cast<THeaderProtocolID>(*THeaderProtocolId);
  }
  return THeaderProtocolID::TBinary;
}

const TConfiguration& TConfiguration::Default() noexcept {
  // Built on first use and default-constructed, so each getter on it yields its default.
  static const TConfiguration defaults;
  return defaults;
}

Error checkSizeForProtocol(int32_t size, const TConfiguration& cfg) {
  // The negative check comes first, so -1 reports NEGATIVE_SIZE even under a tiny limit; the limit
  // comes from GetMaxMessageSize, so an unset maximum of 0 means DEFAULT_MAX_MESSAGE_SIZE.
  if (size < 0) {
    return NewTProtocolExceptionWithType(NEGATIVE_SIZE,
                                         Error("negative size: " + std::to_string(size)));
  }
  if (size > cfg.GetMaxMessageSize()) {
    return NewTProtocolExceptionWithType(
        SIZE_LIMIT, Error("size exceeded max allowed: " + std::to_string(size)));
  }
  return Error();
}

}  // namespace thrift
