// Compact codec speed on a typical append message: a struct with a 1 KiB binary
// and a short path, encoded into the message buffer and decoded from memory.
#include <benchmark/benchmark.h>

#include "tavrin/thrift/compact_protocol.h"
#include "tavrin/thrift/memory_buffer.h"

namespace {

using namespace thrift;

const Context kCtx;
const std::string kData(1024, 'd');
const std::string kName = "/photos/2024/01/a.jpg";

// Writes a CALL message named "Append" with sequence 7. Its argument struct holds, as field 1, a
// struct with the 1 KiB binary (field 1), the path (field 2) and the byte 1 (field 3). Each struct
// ends with a field stop, and every result is discarded.
void WriteAppend(TProtocol& p) {
  (void)p.WriteMessageBegin(kCtx, "Append", TMessageType::CALL, 7);
  (void)p.WriteStructBegin(kCtx, "Append_args");
  (void)p.WriteFieldBegin(kCtx, "file", TType::STRUCT, 1);
  (void)p.WriteStructBegin(kCtx, "KivFile");
  (void)p.WriteFieldBegin(kCtx, "data", TType::STRING, 1);
  (void)p.WriteBinary(kCtx, kData);
  (void)p.WriteFieldBegin(kCtx, "name", TType::STRING, 2);
  (void)p.WriteString(kCtx, kName);
  (void)p.WriteFieldBegin(kCtx, "compress", TType::BYTE, 3);
  (void)p.WriteByte(kCtx, 1);
  (void)p.WriteFieldStop(kCtx);
  (void)p.WriteStructEnd(kCtx);
  (void)p.WriteFieldStop(kCtx);
  (void)p.WriteStructEnd(kCtx);
  (void)p.WriteMessageEnd(kCtx);
}

// Encoding into the codec's own message buffer, handed to a transport at flush.
void BM_CompactEncodeAppend(benchmark::State& state) {
  auto sink = std::make_shared<TMemoryBuffer>();
  auto buffered = std::make_shared<RichTransport>(sink);  // not a memory buffer: the codec buffers
  TCompactProtocol p(buffered, nullptr);
  for (auto _ : state) {
    // Each iteration encodes one whole message and flushes it to the sink.
    WriteAppend(p);
    (void)p.Flush(kCtx);
    sink->Reset();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1060);
}
BENCHMARK(BM_CompactEncodeAppend);

void BM_CompactDecodeAppend(benchmark::State& state) {
  auto enc = std::make_shared<TMemoryBuffer>();
  {
    TCompactProtocol w(enc, nullptr);
    WriteAppend(w);
  }
  // The message is encoded once, outside the timed loop, and each iteration decodes these same
  // bytes.
  const std::string bytes = enc->String();
  auto in = std::make_shared<TMemoryBuffer>();
  TCompactProtocol p(in, nullptr);
  // These are reused across iterations as the targets of every read.
  std::string name, data, path;
  TMessageType type;
  int32_t seq;
  TType t;
  int16_t id;
  int8_t compress;
  // The reads follow WriteAppend's order, and the ReadFieldBegin before each ReadStructEnd takes
  // that struct's field stop.
  for (auto _ : state) {
    // Appending the same bytes each round gives the reads a fresh message to consume.
    in->Append(bytes);
    (void)p.ReadMessageBegin(kCtx, name, type, seq);
    (void)p.ReadStructBegin(kCtx);
    (void)p.ReadFieldBegin(kCtx, t, id);
    (void)p.ReadStructBegin(kCtx);
    (void)p.ReadFieldBegin(kCtx, t, id);
    (void)p.ReadBinary(kCtx, data);
    (void)p.ReadFieldBegin(kCtx, t, id);
    (void)p.ReadString(kCtx, path);
    (void)p.ReadFieldBegin(kCtx, t, id);
    (void)p.ReadByte(kCtx, compress);
    (void)p.ReadFieldBegin(kCtx, t, id);
    (void)p.ReadStructEnd(kCtx);
    (void)p.ReadFieldBegin(kCtx, t, id);
    (void)p.ReadStructEnd(kCtx);
    benchmark::DoNotOptimize(data.data());
  }
  // Throughput counts the encoded message's actual size for each iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_CompactDecodeAppend);

}  // namespace

BENCHMARK_MAIN();
