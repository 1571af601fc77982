// Plain records handed from the storage engine to the admin console.
#pragma once

#include <cstdint>
#include <string>

namespace sys {

// One entry of a file listing.
struct PathBean {
  int64_t Id = 0;            // path id
  std::string Path;          // stored path
  int64_t Size = 0;          // length of the content
  int64_t Timestramp = 0;    // time of storing, nanoseconds since the Unix epoch
};

// The fragmentation figures of one data file.
struct FragBean {
  std::string Node;        // data file name
  int64_t RmSize = 0;      // stored bytes of dead records
  int64_t ActualSize = 0;  // used length of the data file
  int64_t FileSize = 0;    // size of the data file
};

}  // namespace sys
