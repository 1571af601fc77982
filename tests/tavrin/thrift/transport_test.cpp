// Memory buffer, buffered transport, adapter, configuration getters and the
// size check.
#include <gtest/gtest.h>

#include "fakes.h"
#include "tavrin/thrift/buffered_transport.h"
#include "tavrin/thrift/configuration.h"
#include "tavrin/thrift/memory_buffer.h"
#include "tavrin/thrift/transport.h"

namespace thrift {
namespace {

using testing::ScriptedTransport;
const Context kCtx;

TEST(MemoryBuffer, ReadsConsumeFromTheFront) {
  TMemoryBuffer b;
  EXPECT_TRUE(b.IsOpen());
  ASSERT_FALSE(b.Write("hello"));
  ASSERT_FALSE(b.WriteByte('!'));
  EXPECT_EQ(b.RemainingBytes(), 6u);
  char out[4];
  size_t n = 0;
  ASSERT_FALSE(b.Read(out, 4, n));
  EXPECT_EQ(std::string(out, n), "hell");
  EXPECT_EQ(b.Bytes(), "o!");
  ASSERT_FALSE(b.Read(out, 0, n));  // an empty request is no failure
  EXPECT_EQ(n, 0u);
  ASSERT_FALSE(b.Read(out, 4, n));
  EXPECT_EQ(n, 2u);
  Error err = b.Read(out, 4, n);
  EXPECT_TRUE(IsEndOfStream(err));
  EXPECT_EQ(err.Text(), "EOF");
  EXPECT_EQ(n, 0u);
  uint8_t byte;
  EXPECT_TRUE(IsEndOfStream(b.ReadByte(byte)));
  // Close empties it and it stays usable.
  ASSERT_FALSE(b.Write("again"));
  ASSERT_FALSE(b.Close());
  EXPECT_EQ(b.Len(), 0u);
  ASSERT_FALSE(b.Write("x"));
  EXPECT_EQ(b.Release(), "x");
  EXPECT_EQ(b.Len(), 0u);
}

TEST(BufferedTransport, BufferSizes) {
  struct Case {
    int size;
    size_t reader, writer;
  } cases[] = {{8192, 8192, 8192}, {0, 16, 4096}, {10, 16, 10}, {-5, 16, 4096}};
  for (const auto& c : cases) {
    TBufferedTransport t(std::make_shared<ScriptedTransport>(), c.size);
    EXPECT_EQ(t.ReadBufferSize(), c.reader) << c.size;
    EXPECT_EQ(t.WriteBufferSize(), c.writer) << c.size;
  }
}

TEST(BufferedTransport, LargeWritesGoStraightSmallOnesWaitForFlush) {
  auto sink = std::make_shared<ScriptedTransport>();
  TBufferedTransport t(sink, 8192);
  ASSERT_FALSE(t.Write(std::string(20000, 'a')));
  ASSERT_EQ(sink->writes.size(), 1u);
  EXPECT_EQ(sink->writes[0].size(), 20000u);
  ASSERT_FALSE(t.Write(std::string(100, 'b')));
  EXPECT_EQ(sink->writes.size(), 1u);
  ASSERT_FALSE(t.Flush(kCtx));
  ASSERT_EQ(sink->writes.size(), 2u);
  EXPECT_EQ(sink->writes[1], std::string(100, 'b'));
  EXPECT_EQ(sink->flushes, 1);
  // A write that overflows a partly filled buffer fills it, sends it, and keeps the rest.
  ASSERT_FALSE(t.Write(std::string(8000, 'c')));
  ASSERT_FALSE(t.Write(std::string(300, 'd')));
  ASSERT_EQ(sink->writes.size(), 3u);
  EXPECT_EQ(sink->writes[2].size(), 8192u);
  EXPECT_EQ(t.BufferedForWrite(), 108u);
}

TEST(BufferedTransport, FailedFlushLeavesAnEmptyUsableWriter) {
  auto sink = std::make_shared<ScriptedTransport>();
  TBufferedTransport t(sink, 8192);
  ASSERT_FALSE(t.Write("lost"));
  sink->write_error = Error("broken pipe");
  EXPECT_EQ(t.Flush(kCtx).Text(), "broken pipe");
  EXPECT_EQ(t.BufferedForWrite(), 0u);
  sink->write_error = Error();
  ASSERT_FALSE(t.Write("kept"));
  ASSERT_FALSE(t.Flush(kCtx));
  EXPECT_EQ(sink->Written(), "kept");
}

TEST(BufferedTransport, ReadsServeFromTheBufferAndDropItOnFailure) {
  auto src = std::make_shared<ScriptedTransport>();
  src->input = "abcdefghij";
  src->piece = 4;
  TBufferedTransport t(src, 16);
  uint8_t b;
  ASSERT_FALSE(t.ReadByte(b));
  EXPECT_EQ(b, 'a');
  EXPECT_EQ(t.Buffered(), 3u);
  char out[32];
  size_t n;
  ASSERT_FALSE(t.Read(out, 32, n));  // served from what is buffered, no new read
  EXPECT_EQ(std::string(out, n), "bcd");
  ASSERT_FALSE(t.Read(out, 32, n));  // a request larger than the buffer reads straight
  EXPECT_EQ(std::string(out, n), "efgh");
  ASSERT_FALSE(t.Read(out, 1, n));
  ASSERT_FALSE(t.Read(out, 1, n));
  EXPECT_EQ(out[0], 'j');
  Error err = t.Read(out, 1, n);
  EXPECT_TRUE(IsEndOfStream(err));
  EXPECT_EQ(t.Buffered(), 0u);
}

TEST(RichTransport, ByteAndTextOperations) {
  auto src = std::make_shared<ScriptedTransport>();
  src->input = "z";
  auto rich = NewTRichTransport(src);
  uint8_t b;
  ASSERT_FALSE(rich->ReadByte(b));
  EXPECT_EQ(b, 'z');
  EXPECT_TRUE(IsEndOfStream(rich->ReadByte(b)));
  EXPECT_EQ(b, 0);
  ASSERT_FALSE(rich->WriteByte('q'));
  ASSERT_FALSE(rich->WriteString("rs"));
  EXPECT_EQ(src->Written(), "qrs");
}

TEST(Configuration, Getters) {
  const TConfiguration& none = TConfiguration::Default();
  EXPECT_EQ(none.GetMaxMessageSize(), 104857600);
  EXPECT_EQ(none.GetMaxFrameSize(), 16384000);
  EXPECT_TRUE(none.GetTBinaryStrictWrite());
  EXPECT_FALSE(none.GetTBinaryStrictRead());
  EXPECT_EQ(none.GetSocketTimeout().count(), 0);
  EXPECT_EQ(none.GetTLSConfig(), nullptr);
  EXPECT_EQ(&ConfOrDefault(nullptr), &none);

  TConfiguration c;
  c.MaxMessageSize = 1000;
  c.SocketTimeout = std::chrono::seconds(-1);
  c.THeaderProtocolId = 1;
  EXPECT_EQ(c.GetMaxFrameSize(), 1000);
  EXPECT_EQ(c.GetSocketTimeout().count(), 0);
  EXPECT_EQ(c.GetTHeaderProtocolID(), THeaderProtocolID::TBinary);
  c.THeaderProtocolId = 2;
  c.TBinaryStrictWrite = false;
  EXPECT_EQ(c.GetTHeaderProtocolID(), THeaderProtocolID::TCompact);
  EXPECT_FALSE(c.GetTBinaryStrictWrite());
}

TEST(Configuration, SizeCheck) {
  struct Case {
    int32_t size;
    int32_t max;
    int32_t type_id;  // -1: passes
    const char* text;
  } cases[] = {
      {104857600, 0, -1, ""},
      {104857601, 0, SIZE_LIMIT, "size exceeded max allowed: 104857601"},
      {-1, 0, NEGATIVE_SIZE, "negative size: -1"},
      {0, 0, -1, ""},
      {11, 10, SIZE_LIMIT, "size exceeded max allowed: 11"},
  };
  for (const auto& c : cases) {
    TConfiguration cfg;
    cfg.MaxMessageSize = c.max;
    Error err = checkSizeForProtocol(c.size, cfg);
    if (c.type_id < 0) {
      EXPECT_FALSE(err) << c.size;
    } else {
      EXPECT_EQ(err.Kind(), TExceptionType::kProtocol);
      EXPECT_EQ(err.TypeId(), c.type_id);
      EXPECT_EQ(err.Text(), c.text);
    }
  }
}

TEST(Configuration, PropagationStopsAtMemoryBuffersAndNoPropagation) {
  auto sink = std::make_shared<ScriptedTransport>();
  auto buffered = NewTBufferedTransport(sink, 64);
  auto cfg = std::make_shared<TConfiguration>();
  PropagateTConfiguration(buffered.get(), cfg);
  EXPECT_EQ(sink->cfg, cfg);
  EXPECT_EQ(sink->cfg_calls, 1);
  auto quiet = std::make_shared<TConfiguration>();
  quiet->noPropagation = true;
  PropagateTConfiguration(buffered.get(), quiet);
  PropagateTConfiguration(buffered.get(), TConfigurationPtr());
  EXPECT_EQ(sink->cfg_calls, 1);
  TMemoryBuffer mem;
  PropagateTConfiguration(&mem, cfg);  // accepts none; nothing happens
}

}  // namespace
}  // namespace thrift
