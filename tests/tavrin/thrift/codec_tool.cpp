// Differential test helper: reads cases (a protocol name, another
// implementation's encoding, and the operations that produced it) from standard
// input, encodes the operations with our codec and decodes the other encoding
// with it, and answers "ok <our encoding>" or "fail <why>" per case.
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "ops.h"
#include "tavrin/thrift/binary_protocol.h"
#include "tavrin/thrift/compact_protocol.h"
#include "tavrin/thrift/memory_buffer.h"

using namespace thrift;
using namespace thrift::testing;

namespace {

std::unique_ptr<TProtocol> Make(const std::string& name, std::shared_ptr<TMemoryBuffer> buf) {
  if (name == "binary") return std::make_unique<TBinaryProtocol>(std::move(buf), nullptr);
  return std::make_unique<TCompactProtocol>(std::move(buf), nullptr);
}

std::string RunCase(const std::string& proto, const std::string& theirs, const Ops& ops, std::string& ours) {
  const Context ctx;
  auto out = std::make_shared<TMemoryBuffer>();
  auto writer = Make(proto, out);
  if (Error err = WriteOps(ctx, *writer, ops)) return "encode: " + err.Text();
  if (Error err = writer->Flush(ctx)) return "flush: " + err.Text();
  ours = kivtest::Hex(out->Bytes());
  if (ours != theirs) return "bytes differ: ours " + ours + " theirs " + theirs;
  auto in = std::make_shared<TMemoryBuffer>(FromHex(theirs));
  auto reader = Make(proto, in);
  if (std::string diff = ReadOps(ctx, *reader, ops); !diff.empty()) return "decode: " + diff;
  if (in->Len() != 0) return "decode left " + std::to_string(in->Len()) + " bytes";
  return "";
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream head(line);
    std::string word, proto, theirs;
    head >> word >> proto >> theirs;
    if (word != "case") {
      std::cout << "fail expected a case line, got: " << line << std::endl;
      return 1;
    }
    if (theirs == "-") theirs.clear();
    Ops ops;
    std::string problem;
    while (std::getline(std::cin, line) && line != "end") {
      Op op(Op::kStructBegin);
      if (std::string e = ParseOp(line, op); !e.empty()) problem = e;
      ops.push_back(std::move(op));
    }
    std::string ours;
    if (problem.empty()) problem = RunCase(proto, theirs, ops, ours);
    if (problem.empty()) {
      std::cout << "ok " << (ours.empty() ? "-" : ours) << std::endl;
    } else {
      std::cout << "fail " << problem << std::endl;
    }
  }
  return 0;
}
