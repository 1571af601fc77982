// Line layout: message text, prefixes, date and time, source part, templates.
#include "quillo/logger/layout.h"

#include <sys/time.h>
#include <time.h>

#include <fmt/format.h>

namespace logger::internal {

LocalTime Now() {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  // localtime_r takes the time-zone lock; one broken-down time per second
  // and thread is enough.
  thread_local time_t cached_sec = -1;
  thread_local struct tm cached {};
  if (tv.tv_sec != cached_sec) {
    ::localtime_r(&tv.tv_sec, &cached);
    cached_sec = tv.tv_sec;
  }
  // tm_year counts from 1900 and tm_mon from 0, so both are shifted into calendar numbers. The
  // microseconds come fresh from gettimeofday on every call, even when the cached broken-down time
  // is reused.
  return LocalTime{cached.tm_year + 1900, cached.tm_mon + 1, cached.tm_mday, cached.tm_hour,
                   cached.tm_min,         cached.tm_sec,     static_cast<int>(tv.tv_usec)};
}

std::string_view LevelPrefix(LEVELTYPE level) {
  switch (level) {
    case DEBUG: return "[DEBUG]";
    case INFO: return "[INFO]";
    case WARN: return "[WARN]";
    case ERROR: return "[ERROR]";
    case FATAL: return "[FATAL]";
    default: return "";
  }
}

// A printf-style format takes precedence over the argument list. When there are no printf
// arguments, the format text is copied verbatim with no % processing. When fmt throws, the line
// keeps the raw format followed by the error text, so the call never fails.
void AppendMessage(std::string& out, const Message& msg, bool raw) {
  if (msg.format) {
    if (msg.printf_args) {
      try {
        out += fmt::vsprintf(fmt::string_view(msg.format->data(), msg.format->size()), *msg.printf_args);
      } catch (const std::exception& e) {
        // A format that does not fit its arguments still leaves a trace.
        out.append(*msg.format);
        out += " (bad format: ";
        out += e.what();
        out += ')';
      }
    } else {
      out.append(*msg.format);
    }
    return;
  }
  for (size_t i = 0; i < msg.args.size(); ++i) {
    // Default spacing example: arguments "a", 1, 2 give "a1 2", because a space goes only between
    // two neighbouring non-text values. In raw mode the same arguments give "a 1 2".
    if (i > 0 && (raw || (!msg.args[i - 1].IsText() && !msg.args[i].IsText()))) out += ' ';
    msg.args[i].AppendTo(out);
  }
}

namespace {

// A SetTimeFmt hook replaces all built-in time text. Its date is used only when FORMAT_DATE is set
// and the date is non-empty. Its time is used when either clock flag is set.
void AppendTime(std::string& date, std::string& time, std::string& micros, FORMAT flags,
                const AttrFormat* attr, const LocalTime& now) {
  if (attr && attr->SetTimeFmt) {
    auto [d, t, u] = attr->SetTimeFmt();
    if ((flags & FORMAT_DATE) && !d.empty()) date = std::move(d);
    if (flags & (FORMAT_TIME | FORMAT_MICROSECONDS)) time = std::move(t);
    if (flags & FORMAT_MICROSECONDS) micros = std::move(u);
    return;
  }
  // The date carries its own trailing space, so date + time + micros join into one field.
  // FORMAT_MICROSECONDS alone still prints the clock, so the fraction never appears without it.
  // For example, micro 42 renders as ".000042".
  if (flags & FORMAT_DATE) fmt::format_to(std::back_inserter(date), "{:04}/{:02}/{:02} ", now.year, now.month, now.day);
  if (flags & (FORMAT_TIME | FORMAT_MICROSECONDS)) {
    fmt::format_to(std::back_inserter(time), "{:02}:{:02}:{:02}", now.hour, now.minute, now.second);
  }
  if (flags & FORMAT_MICROSECONDS) fmt::format_to(std::back_inserter(micros), ".{:06}", now.micro);
}

// Frames are joined by '#', each written as file[:func]:line. When both the short and relative
// flags are set, the short name wins. For example, "src/a/b.cpp" becomes "b.cpp". With neither
// flag, the full name is used.
void AppendSource(std::string& out, FORMAT flags, std::span<const CallerInfo> frames) {
  bool first = true;
  for (const CallerInfo& f : frames) {
    if (!first) out += '#';
    first = false;
    std::string_view file = f.FileName;
    if (flags & FORMAT_SHORTFILENAME) {
      if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
      out.append(file);
    } else if (flags & FORMAT_RELATIVEFILENAME) {
      out += RelativePath(file);
    } else {
      out.append(file);
    }
    if ((flags & FORMAT_FUNC) && !f.FuncName.empty()) {
      out += ':';
      out += f.FuncName;
    }
    out += ':';
    fmt::format_to(std::back_inserter(out), "{}", f.Line);
  }
}

// Any one of these flags makes the line carry a source part.
constexpr FORMAT kSourceFlags = FORMAT_LONGFILENAME | FORMAT_SHORTFILENAME | FORMAT_RELATIVEFILENAME;
constexpr FORMAT kTimeFlags = FORMAT_DATE | FORMAT_TIME | FORMAT_MICROSECONDS;

}  // namespace

void FormatMsg(std::string& out, FORMAT flags, std::string_view formatter, LEVELTYPE level,
               std::string_view message, std::span<const CallerInfo> frames, const AttrFormat* attr,
               const LocalTime& now) {
  std::string level_part;
  if (flags & FORMAT_LEVELFLAG) {
    if (attr && attr->SetLevelFmt) {
      level_part = attr->SetLevelFmt(level);
    } else {
      level_part = LevelPrefix(level);
    }
  }
  std::string date, time, micros;
  if (flags & kTimeFlags) AppendTime(date, time, micros, flags, attr, now);
  std::string source;
  if (flags & kSourceFlags) AppendSource(source, flags, frames);

  // Flag layout order: level prefix with no separator, then the time pieces and a space, then the
  // source and a space, then the message and '\n'. For example, with only FORMAT_LEVELFLAG at
  // INFO, the result is "[INFO]msg\n".
  if (formatter.empty()) {
    out += level_part;
    if (flags & kTimeFlags) {
      out += date;
      out += time;
      out += micros;
      out += ' ';
    }
    if (flags & kSourceFlags) {
      out += source;
      out += ' ';
    }
    out.append(message);
    out += '\n';
    return;
  }
  // The template receives the date, time and fraction as a single string. No newline is appended
  // on this path.
  ParseAndFormatLog(out, formatter, level_part, date + time + micros, source, message);
}

// Example: "x{a{level}" emits "x{a", then restarts at the inner '{' and emits the level. "x{level"
// emits only "x", and the open placeholder is dropped. A lone '}' outside a placeholder is copied
// as plain text.
void ParseAndFormatLog(std::string& out, std::string_view tmpl, std::string_view level,
                       std::string_view time, std::string_view file, std::string_view message) {
  size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] != '{') {
      out += tmpl[i++];
      continue;
    }
    // A placeholder: the name up to the next '}'.
    size_t start = i + 1;
    size_t j = start;
    bool closed = false;
    while (j < tmpl.size()) {
      if (tmpl[j] == '}') {
        closed = true;
        break;
      }
      if (tmpl[j] == '{') break;  // a new placeholder starts here
      ++j;
    }
    std::string_view name = tmpl.substr(start, j - start);
    if (!closed) {
      if (j < tmpl.size()) {  // '{' inside: the gathered text goes out as it is
        out += '{';
        out.append(name);
        i = j;
        continue;
      }
      return;  // still open at the end: dropped
    }
    if (name == "level") {
      out.append(level);
    } else if (name == "time") {
      out.append(time);
    } else if (name == "file") {
      out.append(file);
    } else if (name == "message") {
      out.append(message);
    } else {
      out += '{';
      out.append(name);
      out += '}';
    }
    i = j + 1;
  }
}

}  // namespace logger::internal
