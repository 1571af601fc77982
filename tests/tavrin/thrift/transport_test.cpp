// Memory buffer, buffered transport, adapter, configuration getters and the
// size check.
#include <gtest/gtest.h>

#include <cstring>

#include "fakes.h"
#include "tavrin/thrift/buffered_transport.h"
#include "tavrin/thrift/configuration.h"
#include "tavrin/thrift/memory_buffer.h"
#include "tavrin/thrift/transport.h"
#include "tavrin/thrift/utf8.h"

namespace thrift {
namespace {

using testing::ScriptedTransport;
// A default Context, passed to every Flush call below.
const Context kCtx;

// Reads take bytes from the front and leave the rest in place, so after four of the six bytes "o!"
// remains. A short read is no error; end of stream is reported only once the buffer is empty.
TEST(MemoryBuffer, ReadsConsumeFromTheFront) {
  TMemoryBuffer b;
  EXPECT_TRUE(b.IsOpen());
  ASSERT_FALSE(b.Write("hello"));
  ASSERT_FALSE(b.WriteByte('!'));
  // "hello" gives 5 bytes and '!' gives 1, so 6 in all.
  EXPECT_EQ(b.RemainingBytes(), 6u);
  char out[4];
  size_t n = 0;
  ASSERT_FALSE(b.Read(out, 4, n));
  EXPECT_EQ(std::string(out, n), "hell");
  EXPECT_EQ(b.Bytes(), "o!");
  ASSERT_FALSE(b.Read(out, 0, n));  // an empty request is no failure
  EXPECT_EQ(n, 0u);
  // Only 2 bytes remain, so a request for 4 returns n = 2 without an error.
  ASSERT_FALSE(b.Read(out, 4, n));
  EXPECT_EQ(n, 2u);
  // Now nothing is left: the read reports end of stream with the text "EOF" and sets n back to 0.
  Error err = b.Read(out, 4, n);
  EXPECT_TRUE(IsEndOfStream(err));
  EXPECT_EQ(err.Text(), "EOF");
  EXPECT_EQ(n, 0u);
  uint8_t byte;
  EXPECT_TRUE(IsEndOfStream(b.ReadByte(byte)));
  // Close empties it and it stays usable.
  ASSERT_FALSE(b.Write("again"));
  ASSERT_FALSE(b.Close());
  // The 5 bytes of "again" are gone after Close, yet the Write that follows still succeeds.
  EXPECT_EQ(b.Len(), 0u);
  ASSERT_FALSE(b.Write("x"));
  // Release hands back the contents and leaves the buffer empty.
  EXPECT_EQ(b.Release(), "x");
  EXPECT_EQ(b.Len(), 0u);
}

TEST(MemoryBuffer, ByteBufferOperations) {
  auto b = NewTMemoryBuffer();
  EXPECT_EQ(b->Len(), 0u);
  // WriteRune returns the UTF-8 length it wrote: 1, 2 and 4 bytes for these three runes.
  EXPECT_EQ(b->WriteRune(U'h'), 1u);
  EXPECT_EQ(b->WriteRune(U'\u00e9'), 2u);
  EXPECT_EQ(b->WriteRune(U'\U0001F600'), 4u);
  EXPECT_EQ(b->WriteRune(0xD800), 3u) << "a surrogate is written as the replacement rune";
  // The leading 0xff is a single invalid byte; it is read back below as a one-byte kRuneError,
  // after the four runes written above.
  ASSERT_FALSE(b->Write("\xff;rest\nlast"));
  EXPECT_TRUE(b->UnreadByte()) << "a write is no read";
  struct Rune {
    char32_t rune;
    size_t size;
  } runes[] = {{U'h', 1}, {U'\u00e9', 2}, {U'\U0001F600', 4}, {utf8::kRuneError, 3}, {utf8::kRuneError, 1}};
  // Each ReadRune reports the decoded rune and its byte count, in write order. The surrogate comes
  // back as the 3-byte replacement rune it was written as.
  for (const Rune& want : runes) {
    char32_t r;
    size_t n;
    ASSERT_FALSE(b->ReadRune(r, n));
    EXPECT_EQ(r, want.rune);
    EXPECT_EQ(n, want.size);
  }
  // UnreadRune steps back over the last rune read, the one-byte 0xff, so the ReadByte that follows
  // returns 0xff again.
  ASSERT_FALSE(b->UnreadRune());
  EXPECT_TRUE(b->UnreadRune()) << "only once";
  uint8_t byte;
  ASSERT_FALSE(b->ReadByte(byte));
  EXPECT_EQ(byte, 0xff);
  // UnreadByte after a ReadByte succeeds, and the second ReadByte rereads 0xff, so the next read
  // starts at ';'.
  ASSERT_FALSE(b->UnreadByte());
  ASSERT_FALSE(b->ReadByte(byte));
  // The delimiter is included in the result; here it is the first byte, so the result is just ";".
  EXPECT_EQ(b->ReadString(';').value, ";");
  Result<std::string> line = b->ReadBytes('\n');
  EXPECT_EQ(line.value, "rest\n");
  EXPECT_FALSE(line.err);
  Result<std::string> tail = b->ReadString('\n');
  EXPECT_EQ(tail.value, "last");
  EXPECT_TRUE(IsEndOfStream(tail.err)) << "no delimiter before the end";

  // Copying from and to other transports.
  auto src = std::make_shared<ScriptedTransport>();
  // The scripted input is handed out in pieces of 700, so ReadFrom loops over several reads. The
  // end of the input ends the copy without an error, and the count is the whole 3000.
  src->input = std::string(3000, 's');
  src->piece = 700;
  Result<int64_t> in = b->ReadFrom(*src);
  EXPECT_FALSE(in.err);
  EXPECT_EQ(in.value, 3000);
  auto sink = std::make_shared<ScriptedTransport>();
  sink->write_error = Error("disk full");
  // The sink's write error is returned as it stands, and the buffer keeps all its bytes.
  EXPECT_EQ(b->WriteTo(*sink).err.Text(), "disk full");
  EXPECT_EQ(b->Len(), 3000u) << "nothing consumed by a failed write";
  // With the error cleared, WriteTo drains all 3000 bytes into the sink and empties the buffer.
  sink->write_error = Error();
  EXPECT_EQ(b->WriteTo(*sink).value, 3000);
  EXPECT_EQ(sink->Written(), std::string(3000, 's'));
  EXPECT_EQ(b->Len(), 0u);

  // Writing in place into the free space.
  b->Grow(10);
  ASSERT_GE(b->Available(), 10u);
  std::span<char> room = b->AvailableBuffer();
  std::memcpy(room.data(), "abc", 3);
  ASSERT_FALSE(b->Write(std::string_view(room.data(), 3)));
  EXPECT_EQ(b->String(), "abc");
}

// Every malformed input decodes to kRuneError with size 1: cut off, overlong, surrogate, above
// U+10FFFF, bad continuation byte, or 0xff. FullRune is false only for a cut-off prefix that more
// bytes could still complete, and for the empty string.
TEST(Utf8, DecodeAndFullRune) {
  struct Case {
    std::string bytes;
    char32_t rune;
    size_t size;
    bool full;
  } cases[] = {
      {"a", U'a', 1, true},
      {"\xc3\xa9", 0xE9, 2, true},
      {"\xc3", utf8::kRuneError, 1, false},                // cut off
      {"\xe2\x82\xac", 0x20AC, 3, true},
      {"\xe2\x82", utf8::kRuneError, 1, false},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xc0\xaf", utf8::kRuneError, 1, true},            // overlong
      {"\xed\xa0\x80", utf8::kRuneError, 1, true},       // a surrogate
      {"\xf4\x90\x80\x80", utf8::kRuneError, 1, true},   // past U+10FFFF
      {"\xe2\x28\xa1", utf8::kRuneError, 1, true},       // a bad second byte
      {"\xff", utf8::kRuneError, 1, true},
  };
  for (const Case& c : cases) {
    auto [r, n] = utf8::Decode(c.bytes);
    EXPECT_EQ(r, c.rune) << c.bytes;
    EXPECT_EQ(n, c.size) << c.bytes;
    EXPECT_EQ(utf8::FullRune(c.bytes), c.full) << c.bytes;
  }
  EXPECT_FALSE(utf8::FullRune(""));
}

TEST(BufferedTransport, ReaderOperations) {
  auto src = std::make_shared<ScriptedTransport>();
  src->input = "h\xc3\xa9llo\r\nworld\n\xff" + std::string(40, 'x') + "\nend";
  // With a 16-byte buffer and a source that gives 3 bytes a read, Peek and the line reads must
  // refill across several source reads.
  src->piece = 3;
  TBufferedTransport t(src, 16);

  // Four bytes need two 3-byte source reads. Peek consumes nothing, so the reads below start at
  // 'h'.
  Result<std::string_view> peek = t.Peek(4);
  EXPECT_FALSE(peek.err);
  EXPECT_EQ(peek.value, "h\xc3\xa9l");
  // 17 bytes can never fit in the 16-byte buffer, so Peek fails at once.
  EXPECT_EQ(t.Peek(17).err.Text(), "buffer full");
  char32_t r;
  size_t n;
  ASSERT_FALSE(t.ReadRune(r, n));
  EXPECT_EQ(r, U'h');
  ASSERT_FALSE(t.ReadRune(r, n));
  EXPECT_EQ(r, 0xE9u);
  EXPECT_EQ(n, 2u);
  // The first UnreadRune puts é back. A second one in a row is refused, and the next ReadRune
  // rereads é.
  ASSERT_FALSE(t.UnreadRune());
  EXPECT_EQ(t.UnreadRune().Text(), "invalid use of UnreadRune");
  ASSERT_FALSE(t.ReadRune(r, n));
  // ReadLine drops the "\r\n". prefix is false because the whole line fit in the buffer.
  Result<TBufferedTransport::Line> line = t.ReadLine();
  EXPECT_EQ(line.value.text, "llo");
  EXPECT_FALSE(line.value.prefix);
  EXPECT_EQ(t.ReadSlice('\n').value, "world\n");
  // UnreadByte steps back over the '\n' that ReadSlice returned, so ReadByte gets it again; a
  // second UnreadByte fails.
  ASSERT_FALSE(t.UnreadByte());
  EXPECT_EQ(t.UnreadByte().Text(), "invalid use of UnreadByte");
  uint8_t b;
  ASSERT_FALSE(t.ReadByte(b));
  EXPECT_EQ(b, '\n');
  ASSERT_FALSE(t.ReadRune(r, n));
  EXPECT_EQ(r, utf8::kRuneError) << "an invalid byte";
  EXPECT_EQ(n, 1u);
  // A line longer than the buffer: ReadSlice stops at the buffer, ReadLine
  // hands it out in pieces, ReadBytes whole.
  EXPECT_EQ(t.ReadSlice('\n').err.Text(), "buffer full");
  Result<TBufferedTransport::Line> piece = t.ReadLine();
  EXPECT_TRUE(piece.value.prefix);
  // ReadLine's piece, marked with prefix, is consumed too. ReadBytes returns the x's that remain
  // (40 minus 16 minus the piece's length) and the '\n', joining them past the buffer's size.
  EXPECT_EQ(t.ReadBytes('\n').value, std::string(40 - 16 - piece.value.text.size(), 'x') + "\n");
  // Discard skips the 'e' of "end". ReadString then gets "nd" with end of stream, since no '\n'
  // follows, and a further Discard reports end of stream.
  Result<size_t> skipped = t.Discard(1);
  EXPECT_EQ(skipped.value, 1u);
  Result<std::string> rest = t.ReadString('\n');
  EXPECT_EQ(rest.value, "nd");
  EXPECT_TRUE(IsEndOfStream(rest.err));
  EXPECT_TRUE(IsEndOfStream(t.Discard(1).err));
}

TEST(BufferedTransport, CopiesToAndFromOtherTransports) {
  auto src = std::make_shared<ScriptedTransport>();
  src->input = "head" + std::string(20000, 'b');
  src->piece = 5000;
  TBufferedTransport reader(src, 64);
  // Peek leaves "head" in the buffer. WriteTo still sends it first, so the count is 4 + 20000 =
  // 20004.
  EXPECT_EQ(reader.Peek(4).value, "head");
  TMemoryBuffer copy;
  Result<int64_t> out = reader.WriteTo(copy);
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.value, 20004);
  EXPECT_EQ(copy.Len(), 20004u);

  auto sink = std::make_shared<ScriptedTransport>();
  TBufferedTransport writer(sink, 64);
  ASSERT_FALSE(writer.Write("ab"));
  // The 64-byte buffer holds "ab", leaving 62 bytes free, all of which AvailableBuffer exposes.
  EXPECT_EQ(writer.Available(), 62u);
  std::span<char> room = writer.AvailableBuffer();
  ASSERT_EQ(room.size(), 62u);
  std::memcpy(room.data(), "cd", 2);
  ASSERT_FALSE(writer.Write(std::string_view(room.data(), 2)));
  // U+20AC is 3 bytes in UTF-8.
  EXPECT_EQ(writer.WriteRune(U'\u20ac').value, 3u);
  Result<int64_t> in = writer.ReadFrom(copy);
  EXPECT_FALSE(in.err);
  EXPECT_EQ(in.value, 20004);
  // Only Flush pushes the result to the sink, in write order: "abcd", the euro sign, then the
  // 20004 bytes from ReadFrom.
  ASSERT_FALSE(writer.Flush(kCtx));
  EXPECT_EQ(sink->Written(), "abcd\xe2\x82\xac" + src->input);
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
  // The buffer is empty and 20000 exceeds 8192, so the data goes to the sink in a single write.
  ASSERT_FALSE(t.Write(std::string(20000, 'a')));
  ASSERT_EQ(sink->writes.size(), 1u);
  EXPECT_EQ(sink->writes[0].size(), 20000u);
  ASSERT_FALSE(t.Write(std::string(100, 'b')));
  EXPECT_EQ(sink->writes.size(), 1u);
  // Flush sends the 100 buffered bytes as one write, then flushes the sink once.
  ASSERT_FALSE(t.Flush(kCtx));
  ASSERT_EQ(sink->writes.size(), 2u);
  EXPECT_EQ(sink->writes[1], std::string(100, 'b'));
  EXPECT_EQ(sink->flushes, 1);
  // A write that overflows a partly filled buffer fills it, sends it, and keeps the rest.
  ASSERT_FALSE(t.Write(std::string(8000, 'c')));
  // 8000 'c' are buffered. Of the 300 'd', 192 fill the buffer to 8192, which is sent; the other
  // 300 - 192 = 108 stay buffered.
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
  // The sink's error is returned and the buffered "lost" is dropped, not retried. The next Write
  // and Flush deliver only "kept".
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
  // The first ReadByte fills the buffer with one 4-byte piece "abcd" and returns 'a', leaving 3
  // bytes buffered.
  ASSERT_FALSE(t.ReadByte(b));
  EXPECT_EQ(b, 'a');
  EXPECT_EQ(t.Buffered(), 3u);
  char out[32];
  size_t n;
  ASSERT_FALSE(t.Read(out, 32, n));  // served from what is buffered, no new read
  EXPECT_EQ(std::string(out, n), "bcd");
  ASSERT_FALSE(t.Read(out, 32, n));  // a request larger than the buffer reads straight
  EXPECT_EQ(std::string(out, n), "efgh");
  // With the buffer empty, a 1-byte read refills it with the last piece "ij" and returns 'i'; the
  // next read takes 'j' from the buffer.
  ASSERT_FALSE(t.Read(out, 1, n));
  ASSERT_FALSE(t.Read(out, 1, n));
  EXPECT_EQ(out[0], 'j');
  // At end of input the read fails and nothing stays buffered.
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
  // At end of stream ReadByte also sets the out byte to 0.
  EXPECT_TRUE(IsEndOfStream(rich->ReadByte(b)));
  EXPECT_EQ(b, 0);
  // WriteByte and WriteString reach the wrapped transport in order, giving "qrs".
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
  // ConfOrDefault(nullptr) returns the very Default object, not a copy.
  EXPECT_EQ(&ConfOrDefault(nullptr), &none);

  TConfiguration c;
  c.MaxMessageSize = 1000;
  c.SocketTimeout = std::chrono::seconds(-1);
  c.THeaderProtocolId = 1;
  // With MaxMessageSize 1000, the frame-size getter returns 1000 instead of the default 16384000.
  EXPECT_EQ(c.GetMaxFrameSize(), 1000);
  // A negative timeout reads as 0.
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
    // A negative type_id marks a case that must pass; the others give a protocol error with that
    // type id and text.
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
  // The config passes through the buffered transport to the sink once.
  PropagateTConfiguration(buffered.get(), cfg);
  EXPECT_EQ(sink->cfg, cfg);
  EXPECT_EQ(sink->cfg_calls, 1);
  auto quiet = std::make_shared<TConfiguration>();
  quiet->noPropagation = true;
  // A config with noPropagation set and a null pointer both stop before the sink, so cfg_calls
  // stays at 1.
  PropagateTConfiguration(buffered.get(), quiet);
  PropagateTConfiguration(buffered.get(), TConfigurationPtr());
  EXPECT_EQ(sink->cfg_calls, 1);
  TMemoryBuffer mem;
  PropagateTConfiguration(&mem, cfg);  // accepts none; nothing happens
}

}  // namespace
}  // namespace thrift
