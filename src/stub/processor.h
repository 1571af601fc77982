// stub::KivIfaceProcessor: the dispatcher of "KivIface". It reads one call
// message, hands it to the per-method processor registered under its name, and
// writes the reply or an application exception. While a handler runs, the call
// is watched for its transport being closed (stub::CallWatch).
//
// What Process answers, and so whether the connection may go on:
//   unreadable message header        nothing written            false, the read error
//   unknown method name              exception 1 "Unknown function <name>"  false
//   unreadable arguments             exception 7 with the read error's text false
//   handler error that is (or whose cancelled context's cause is) the abandon
//   error                            nothing written            false, that error
//   other handler error              exception 6 "Internal error processing <M>: <text>"
//                                                               true, the handler's error
//   handler success                  reply                      true, none
//   any failed write of a reply or internal-error exception     false, the write error
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "stub/iface.h"
#include "tavrin/thrift/processor.h"

namespace stub {

class KivIfaceProcessor final : public thrift::TProcessor {
 public:
  explicit KivIfaceProcessor(std::shared_ptr<KivIface> handler) : handler_(std::move(handler)) {}

  // Puts or replaces the processor of a method name.
  void AddToProcessorMap(std::string name, std::shared_ptr<thrift::TProcessorFunction> fn) override;
  // The processor of a method name (exact, case-sensitive) and whether there is one.
  std::pair<thrift::TProcessorFunction*, bool> GetProcessorFunction(std::string_view name) const;
  const thrift::TProcessorMap& ProcessorMap() const override { return processorMap_; }
  // Handles exactly one message. Safe to call concurrently once built.
  thrift::Result<bool> Process(const thrift::Context& ctx, thrift::TProtocol& in,
                               thrift::TProtocol& out) override;

  const std::shared_ptr<KivIface>& Handler() const noexcept { return handler_; }

 private:
  thrift::TProcessorMap processorMap_;
  std::shared_ptr<KivIface> handler_;
};

// A dispatcher whose map holds the processors of "Append", "Delete", "Rename",
// "Auth", "Get" and "Ping", all around `handler`.
std::shared_ptr<KivIfaceProcessor> NewKivIfaceProcessor(std::shared_ptr<KivIface> handler);

}  // namespace stub
