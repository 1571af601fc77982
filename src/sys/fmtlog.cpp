// The centred log line.
#include "sys/fmtlog.h"

#include "sys/logsink.h"

namespace sys {

// For an 11-byte text, pad is 34, giving 79 characters, so one more '=' on the right makes 80.
std::string CenterLine(std::string_view text) {
  constexpr size_t kWidth = 80;
  if (text.size() > kWidth) return std::string(text);
  size_t pad = (kWidth - text.size()) / 2;
  std::string line(pad, '=');
  line += text;
  line.append(pad, '=');
  if (line.size() < kWidth) line += '=';
  return line;
}

void LogInfoLine(std::string_view line) { logInfo(line); }

}  // namespace sys
