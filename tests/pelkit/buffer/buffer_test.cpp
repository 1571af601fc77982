// Tests of the byte buffer: appends, reads, missing buffers and the pool.
#include "pelkit/buffer/buffer.h"

#include <gtest/gtest.h>

#include <array>

namespace pelkit::buffer {
namespace {

// Integers are appended big-endian: 0x01020304 adds 01 02 03 04, and -2 adds ff ff ff fe, so the
// length is 2 + 2 + 1 + 4 + 4 = 13.
TEST(BufferTest, AppendsInOrder) {
  Buffer b = NewBuffer();
  auto r = b.Write("ab");
  EXPECT_EQ(r.value, 2u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(b.WriteString("cd").value, 2u);
  EXPECT_FALSE(b.WriteByte('e'));
  EXPECT_EQ(b.WriteInt32(0x01020304).value, 4u);
  EXPECT_EQ(b.WriteInt32(-2).value, 4u);
  EXPECT_EQ(b.String(), std::string("abcde\x01\x02\x03\x04\xff\xff\xff\xfe", 13));
  EXPECT_EQ(b.Len(), 13u);
  b.Reset();
  EXPECT_EQ(b.Len(), 0u);
}

// A default-constructed or moved-from buffer tests false. Each of its writes appends nothing and
// returns an error naming the method, and its reads give end of file.
TEST(BufferTest, MissingBufferAppendsNothingAndSaysSo) {
  Buffer b;  // missing
  EXPECT_FALSE(b);
  EXPECT_EQ(b.Write("x").err.Text(), "Write: buffer is nil");
  EXPECT_EQ(b.WriteString("x").err.Text(), "WriteString: buffer is nil");
  EXPECT_EQ(b.WriteByte('x').Text(), "WriteByte: buffer is nil");
  EXPECT_EQ(b.WriteInt32(1).err.Text(), "WriteInt32: buffer is nil");
  EXPECT_EQ(b.Write("x").value, 0u);
  EXPECT_EQ(b.Bytes(), "");
  EXPECT_EQ(b.String(), "");
  EXPECT_EQ(b.Len(), 0u);
  std::array<char, 4> dst{};
  EXPECT_TRUE(IsEOF(b.Read(dst).err));
  // An empty destination asks for nothing, so even a missing buffer returns zero bytes and no
  // error.
  auto r = b.Read(std::span<char>());
  EXPECT_EQ(r.value, 0u);
  EXPECT_FALSE(r.err);
  b.Free();  // nothing to free
  Buffer moved = NewBuffer();
  Buffer to(std::move(moved));
  EXPECT_FALSE(moved);  // NOLINT: a moved-from buffer is missing
  EXPECT_EQ(moved.Write("x").err.Text(), "Write: buffer is nil");
}

TEST(BufferTest, ReadTakesFromTheFront) {
  Buffer b = NewBufferWithCapacity(16);
  b.WriteString("hello");
  std::array<char, 5> five{};
  auto r = b.Read(five);
  EXPECT_EQ(r.value, 5u);
  EXPECT_EQ(std::string(five.data(), 5), "hello");
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_TRUE(IsEOF(b.Read(five).err));

  // Four bytes of "abcdef" are taken, leaving "ef". The next write lands behind it, so the
  // following read gets three bytes, "efg".
  b.WriteString("abcdef");
  std::array<char, 4> four{};
  EXPECT_EQ(b.Read(four).value, 4u);
  EXPECT_EQ(b.String(), "ef");
  b.WriteString("g");
  EXPECT_EQ(b.Read(four).value, 3u);
  EXPECT_EQ(std::string(four.data(), 3), "efg");
}

// Free leaves the buffer missing. Neither a freed nor a destroyed pooled buffer passes its bytes
// to the next buffer taken from the pool.
TEST(BufferTest, PooledBufferAlwaysStartsEmpty) {
  for (int i = 0; i < 3; ++i) {
    Buffer b = NewBufferByPool();
    EXPECT_EQ(b.Len(), 0u);
    b.WriteString("left over");
    b.Free();
    EXPECT_FALSE(b);
  }
  {
    Buffer b = NewBufferByPool();
    b.WriteString("dropped by its destructor");
  }
  EXPECT_EQ(NewBufferByPool().Len(), 0u);
}

}  // namespace
}  // namespace pelkit::buffer
