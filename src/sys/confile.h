// Reading the JSON configuration file into a sys::ConfBean.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sys/conf.h"

namespace sys {

// Decodes a configuration text. Keys are matched to fields ignoring ASCII letter
// case, an exact match winning over the others (and among case-insensitive matches
// the last one in the text); keys without a field are ignored; a value of the wrong
// type (or null) leaves its field empty. Text that is not JSON, or the literal null,
// gives none; JSON that is not an object gives an empty record.
std::optional<ConfBean> DecodeConf(std::string_view text);

// Why a configuration text gives no settings: where the JSON parser stopped
// ("parse error at line L, column C (byte B): <reason>"), or that it is null or
// not a JSON object; empty when it is a JSON object.
std::string WhyTextGivesNoSettings(std::string_view text);

// Reads and decodes the file named by `-c` (relative to the working directory);
// none when it cannot be read or is not JSON.
std::optional<ConfBean> GetConfg();

// Why the file named by `-c` exists and yet gives no settings: the line to
// warn with, naming the file by its absolute path and the reason (a read
// failure, or WhyTextGivesNoSettings). Empty for a missing file and for one
// that gives settings.
std::string WhyConfFileGivesNoSettings();

// Sets sys::Conf from GetConfg, or to an empty record when that gives none.
void parsec();

}  // namespace sys
