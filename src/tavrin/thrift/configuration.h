// Protocol limits and socket timeouts (TConfiguration), how a configuration is
// handed down from a codec to the transports beneath it, and the size check
// that every length read from the wire passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tavrin/thrift/error.h"

namespace thrift {

struct TLSSettings;  // tls.h

// Header protocol ids: which codec a header names.
enum class THeaderProtocolID : int32_t { TBinary = 0, TCompact = 2 };

inline constexpr int32_t DEFAULT_MAX_MESSAGE_SIZE = 104857600;
inline constexpr int32_t DEFAULT_MAX_FRAME_SIZE = 16384000;

// A configuration is shared read-only by the codec and the transports that
// received it; copy it to change it.
struct TConfiguration {
  using Duration = std::chrono::nanoseconds;

  int32_t MaxMessageSize = 0;
  int32_t MaxFrameSize = 0;
  Duration ConnectTimeout{0};
  Duration SocketTimeout{0};
  std::shared_ptr<TLSSettings> TLSConfig;
  std::optional<bool> TBinaryStrictRead;
  std::optional<bool> TBinaryStrictWrite;
  std::optional<int32_t> THeaderProtocolId;
  std::vector<int32_t> THeaderTransforms;
  bool noPropagation = false;

  // The getters give the defaults for unset or out-of-range fields.
  int32_t GetMaxMessageSize() const noexcept {
    return MaxMessageSize > 0 ? MaxMessageSize : DEFAULT_MAX_MESSAGE_SIZE;
  }
  int32_t GetMaxFrameSize() const noexcept {
    int32_t frame = MaxFrameSize > 0 ? MaxFrameSize : DEFAULT_MAX_FRAME_SIZE;
    return frame < GetMaxMessageSize() ? frame : GetMaxMessageSize();
  }
  Duration GetConnectTimeout() const noexcept { return ConnectTimeout.count() > 0 ? ConnectTimeout : Duration{0}; }
  Duration GetSocketTimeout() const noexcept { return SocketTimeout.count() > 0 ? SocketTimeout : Duration{0}; }
  const std::shared_ptr<TLSSettings>& GetTLSConfig() const noexcept { return TLSConfig; }
  bool GetTBinaryStrictRead() const noexcept { return TBinaryStrictRead.value_or(false); }
  bool GetTBinaryStrictWrite() const noexcept { return TBinaryStrictWrite.value_or(true); }
  // The header protocol id when set and valid, else TBinary.
  THeaderProtocolID GetTHeaderProtocolID() const noexcept;
  const std::vector<int32_t>& GetTHeaderTransforms() const noexcept { return THeaderTransforms; }

  // The configuration that an absent one stands for (every field unset).
  static const TConfiguration& Default() noexcept;
};

using TConfigurationPtr = std::shared_ptr<const TConfiguration>;

// The configuration itself, or the default one when it is absent.
inline const TConfiguration& ConfOrDefault(const TConfigurationPtr& cfg) noexcept {
  return cfg ? *cfg : TConfiguration::Default();
}

// Something that accepts a configuration (codecs, buffered and socket transports).
class TConfigurationSetter {
 public:
  virtual void SetTConfiguration(TConfigurationPtr cfg) = 0;

 protected:
  ~TConfigurationSetter() = default;
};

// Hands the configuration to the target when the configuration is present, does
// not forbid propagation, and the target accepts configurations.
template <class T>
void PropagateTConfiguration(T* target, const TConfigurationPtr& cfg) {
  if (target == nullptr || !cfg || cfg->noPropagation) return;
  if (auto* setter = dynamic_cast<TConfigurationSetter*>(target)) setter->SetTConfiguration(cfg);
}

// A length or count read from the wire: negative fails with NEGATIVE_SIZE, above
// the maximum message size with SIZE_LIMIT; the maximum itself passes.
Error checkSizeForProtocol(int32_t size, const TConfiguration& cfg);
inline Error checkSizeForProtocol(int32_t size, int32_t max_message_size) {
  if (size >= 0 && size <= max_message_size) return Error();
  TConfiguration cfg;
  cfg.MaxMessageSize = max_message_size;
  return checkSizeForProtocol(size, cfg);
}

}  // namespace thrift
