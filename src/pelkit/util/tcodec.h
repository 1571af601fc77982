// A Thrift record as bare bytes: its compact-protocol field encoding alone, with
// no message envelope and no length prefix (the key store file's content).
#pragma once

#include <string>
#include <string_view>

#include "tavrin/thrift/processor.h"

namespace pelkit::util {

// The record's encoding. Writing to memory cannot fail.
std::string TEncode(const thrift::TStruct& record);

// Reads `record` from `bytes`; the error of the read (the codec's or the
// record's own checks). On failure the record holds what was read before it.
thrift::Error TDecode(std::string_view bytes, thrift::TStruct& record);

}  // namespace pelkit::util
