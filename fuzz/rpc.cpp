// Fuzz target: one RPC connection as the service serves it: the stream through
// an 8192-byte buffered transport and the compact codec with the service's
// configuration into the dispatcher and the service's own handlers, call after
// call until the connection would end. The storage engine is replaced by a map;
// the key store holds an administrator "admin" and an observer "viewer", both
// with the password "pw"; each input starts from a fresh login guard. Then each RPC record is read from the same bytes
// and, when it reads, written and read again: it must come back equal.
// Byte 0: the largest piece the socket hands out at once (0: everything).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "fuzz/support.h"
#include "level1/context.h"
#include "level1/handler.h"
#include "level1/service.h"
#include "pelkit/keystore/store.h"
#include "pelkit/util/tcodec.h"
#include "stub/iface_records.h"
#include "stub/processor.h"
#include "sys/hooks.h"
#include "sys/login_guard.h"
#include "tavrin/thrift/buffered_transport.h"
#include "tavrin/thrift/compact_protocol.h"

namespace {

std::map<std::string, std::string, std::less<>> files;

void Setup() {
  pelkit::keystore::adminStore.PutAdmin("admin", "pw", pelkit::keystore::kAdministrator);
  pelkit::keystore::adminStore.PutAdmin("viewer", "pw", pelkit::keystore::kObserver);
  sys::AppendData = [](std::string_view path, std::string_view data, int32_t) {
    files[std::string(path)] = std::string(data);
    return sys::Outcome<int64_t>{1, nullptr};
  };
  sys::GetData = [](std::string_view path) {
    auto it = files.find(path);
    if (it == files.end()) return sys::Outcome<pelkit::util::SharedBytes>{};
    return sys::Outcome<pelkit::util::SharedBytes>{pelkit::util::SharedBytes::Own(std::string(it->second)), nullptr};
  };
  sys::GetDataTo = [](std::string_view path, sys::DecodeTarget&) { return sys::GetData(path); };
  sys::DelData = [](std::string_view path) -> sys::ERROR {
    auto it = files.find(path);
    if (it == files.end()) return sys::ERR_NOTEXIST;
    files.erase(it);
    return nullptr;
  };
  sys::Modify = [](std::string_view path, std::string_view newpath) -> sys::ERROR {
    auto it = files.find(path);
    if (it == files.end()) return sys::ERR_NOTEXIST;
    files[std::string(newpath)] = std::move(files.extract(it).mapped());
    return nullptr;
  };
}

// Reads a record of type R from `bytes`; one that reads must survive a write
// and a second read unchanged.
template <class R>
void RoundTrip(std::string_view bytes) {
  R first;
  if (pelkit::util::TDecode(bytes, first)) return;
  R second;
  if (pelkit::util::TDecode(pelkit::util::TEncode(first), second) || !first.Equals(&second)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (Setup(), true);
  static const auto processor = stub::NewKivIfaceProcessor(std::make_shared<level1::processhandle>());
  (void)ready;
  if (size < 1) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  files.clear();
  // Each input starts from a guard without counts: an earlier input's wrong
  // passwords must not lock "admin" out of this one's signed-in calls.
  sys::loginGuard().Reset();
  auto socket = std::make_shared<fuzz::ChunkedTransport>(stream, data[0]);
  auto buffered = thrift::NewTBufferedTransport(socket, 8192);
  auto codec = thrift::NewTCompactProtocolConf(buffered, level1::connectionConfiguration());
  thrift::Context ctx;
  auto pc = level1::newCliContext(socket);
  level1::setCliContext(ctx, pc.get());
  for (int calls = 0; calls < 256; ++calls) {
    thrift::Result<bool> r = processor->Process(ctx, *codec, *codec);
    const thrift::Error& err = r.err;
    if (!r.value || thrift::IsAbandonRequest(err) || err.Kind() == thrift::TExceptionType::kTransport ||
        err.HasException(thrift::TExceptionType::kTransport)) {
      break;
    }
  }
  pc->close();
  RoundTrip<stub::KivFile>(stream);
  RoundTrip<stub::KivAuth>(stream);
  RoundTrip<stub::KivAck>(stream);
  RoundTrip<stub::KivData>(stream);
  RoundTrip<stub::KivError>(stream);
  return 0;
}
