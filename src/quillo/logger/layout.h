// Line layout of the logger: message text, level prefix, date and time,
// source part and templates. Internal to the logger package.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "quillo/logger/caller.h"
#include "quillo/logger/logger.h"

namespace logger::internal {

// The local time of one line.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
};
LocalTime Now();

// "[DEBUG]" .. "[FATAL]"; empty for other values.
std::string_view LevelPrefix(LEVELTYPE level);

// Appends the message text. Default: the arguments' text forms with one space
// between two neighbours only when neither is text; `raw`: a space between
// every two. printf-style messages render their format. No newline.
void AppendMessage(std::string& out, const Message& msg, bool raw);

// Appends one line in the flag layout (ending in '\n') or, with a template,
// the expanded template (no newline added).
void FormatMsg(std::string& out, FORMAT flags, std::string_view formatter, LEVELTYPE level,
               std::string_view message, std::span<const CallerInfo> frames, const AttrFormat* attr,
               const LocalTime& now);

// Appends a template with {level}, {time}, {file} and {message} replaced;
// other names are copied back in braces, a '{' inside a placeholder starts a
// new one, and a placeholder still open at the end is dropped.
void ParseAndFormatLog(std::string& out, std::string_view tmpl, std::string_view level,
                       std::string_view time, std::string_view file, std::string_view message);

}  // namespace logger::internal
