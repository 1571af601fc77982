// The application exception's struct codec and the processor factory.
#include "tavrin/thrift/processor.h"

#include <gtest/gtest.h>

#include "ops.h"
#include "tavrin/thrift/compact_protocol.h"
#include "tavrin/thrift/memory_buffer.h"

namespace thrift {
namespace {

using namespace thrift::testing;
using T = TType;
// One shared default context serves every call in these tests.
const Context kCtx;

// Writes the operations through a compact protocol into a new memory buffer and returns that
// buffer for reading; a write failure is reported as a test failure, but the buffer is still
// returned.
std::shared_ptr<TMemoryBuffer> Encoded(const Ops& ops) {
  auto buf = std::make_shared<TMemoryBuffer>();
  TCompactProtocol p(buf, nullptr);
  EXPECT_FALSE(WriteOps(kCtx, p, ops));
  return buf;
}

// Field 1 sets the message; field 2, sent as a string, and the unknown field 3 are both skipped.
// The type id ends up 0 rather than the earlier 4, and the buffer is fully consumed.
TEST(ApplicationException, ReadSkipsUnknownAndMistypedFields) {
  auto buf = Encoded({SB(), FB(T::STRING, 1), Str("m"), FB(T::STRING, 2), Str("not a type"),
                      FB(T::LIST, 3), LB(T::I32, 1), I32(5), LE(), FS(), SE()});
  TCompactProtocol p(buf, nullptr);
  TApplicationException e(4, "old");
  ASSERT_FALSE(e.Read(kCtx, p));
  EXPECT_EQ(e.Message(), "m");
  EXPECT_EQ(e.TypeId(), 0);
  EXPECT_EQ(buf->Len(), 0u);
}

// The struct has no stop field, so the read runs out of input and fails, and the earlier message
// and type id stay as they were.
TEST(ApplicationException, FailedReadChangesNothing) {
  auto buf = Encoded({SB(), FB(T::STRING, 1), Str("m"), FB(T::I32, 2), I32(7)});  // no stop
  TCompactProtocol p(buf, nullptr);
  TApplicationException e(4, "old");
  EXPECT_TRUE(e.Read(kCtx, p));
  EXPECT_EQ(e.Message(), "old");
  EXPECT_EQ(e.TypeId(), 4);
}

// An application exception written inside an EXCEPTION message reads back into an Error of the
// same kind, type id and text.
TEST(ApplicationException, RoundTripAsErrorValue) {
  Error err = NewTApplicationException(UNKNOWN_METHOD, "Unknown function Nope");
  auto buf = std::make_shared<TMemoryBuffer>();
  TCompactProtocol p(buf, nullptr);
  ASSERT_FALSE(p.WriteMessageBegin(kCtx, "Nope", TMessageType::EXCEPTION, 3));
  ASSERT_FALSE(WriteTApplicationException(kCtx, p, err));
  ASSERT_FALSE(p.WriteMessageEnd(kCtx));
  std::string name;
  TMessageType type;
  int32_t seq;
  ASSERT_FALSE(p.ReadMessageBegin(kCtx, name, type, seq));
  EXPECT_EQ(type, TMessageType::EXCEPTION);
  TApplicationException back;
  ASSERT_FALSE(back.Read(kCtx, p));
  Error again = back.ToError();
  EXPECT_EQ(again.Kind(), TExceptionType::kApplication);
  EXPECT_EQ(again.TypeId(), UNKNOWN_METHOD);
  EXPECT_EQ(again.Text(), "Unknown function Nope");
}

// A minimal processor that stores registrations in its map and reports every Process call as
// successful.
class Echo final : public TProcessor {
 public:
  void AddToProcessorMap(std::string name, std::shared_ptr<TProcessorFunction> fn) override {
    map_[std::move(name)] = std::move(fn);
  }
  Result<bool> Process(const Context&, TProtocol&, TProtocol&) override { return {true, Error()}; }
  const TProcessorMap& ProcessorMap() const override { return map_; }

 private:
  TProcessorMap map_;
};

TEST(ProcessorFactory, HandsOutItsOneProcessor) {
  auto proc = std::make_shared<Echo>();
  auto factory = NewTProcessorFactory(proc);
  // The factory returns the same processor for any transport, including a null one.
  EXPECT_EQ(factory->GetProcessor(nullptr), proc);
  EXPECT_EQ(factory->GetProcessor(std::make_shared<TMemoryBuffer>()), proc);
  proc->AddToProcessorMap("Ping", nullptr);
  EXPECT_EQ(proc->ProcessorMap().count(std::string_view("Ping")), 1u);  // found by view, no copy
  // The shared connectivity-check interval reads 5 ms here.
  EXPECT_EQ(ConnectivityCheckInterval.load(), std::chrono::milliseconds(5));
}

}  // namespace
}  // namespace thrift
