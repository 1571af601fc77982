// The option table and the command-line parser.
#include "sys/flag.h"

#include <optional>
#include <string_view>
#include <variant>

#include "pelkit/util/decimal.h"

namespace sys {

// Holds the built-in defaults of Options until something writes into it; ParseFlags fills whatever
// Options it is given, so filling this one is up to the caller.
Options Flags;

namespace {

using TextField = std::string Options::*;
using BoolField = bool Options::*;
using IntField = int64_t Options::*;

// The alternative held in `field` decides how a value is read: text as given, bool through
// parseBool, int through ParseInt64.
struct FlagDef {
  const char* name;
  std::variant<TextField, BoolField, IntField> field;
  const char* usage;
};

// In the order of definition, which is the order of the option list.
const FlagDef kFlags[] = {
    {"debug", &Options::debug, "debug address"},
    {"c", &Options::c, "configuration file of kiv in json"},
    {"origin", &Options::origin, "origin for websocket"},
    {"log", &Options::log, "debug log on or off"},
    {"s", &Options::s, "services command"},
    {"p", &Options::p, "path of kiv data or pid of kiv"},
    {"gc", &Options::gc, "a collection is triggered when the ratio of freshly allocated data"},
    {"host", &Options::host, "host"},
    {"user", &Options::user, "user"},
    {"pwd", &Options::pwd, "pwd"},
    {"o", &Options::o, "path of metadata or filedata"},
    {"cover", &Options::cover, "whether to overwrite the same path data"},
    {"tls", &Options::tls, "use tls"},
    {"start", &Options::start, "export start"},
    {"limit", &Options::limit, "export limit"},
    {"file", &Options::file, "kiv file data"},
    {"gz", &Options::gz, "exported compressed data"},
    {"insecure", &Options::insecure, "export and import: do not verify the console's TLS certificate"},
};

// Exact, case-sensitive match over the table; null for any unknown name, including h and help,
// which ParseFlags handles itself.
const FlagDef* findFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// Only these six spellings of each truth value are accepted; any other, such as "yes", answers
// false and leaves `out` unchanged.
bool parseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

// Stores `value` into the option; false when it is malformed.
bool setValue(const FlagDef& def, std::string_view value, Options& opts) {
  // A text value always succeeds; a malformed bool or int leaves its member as it was.
  struct Setter {
    std::string_view value;
    Options& opts;
    bool operator()(TextField f) const { opts.*f = std::string(value); return true; }
    bool operator()(BoolField f) const { return parseBool(value, opts.*f); }
    bool operator()(IntField f) const {
      const std::optional<int64_t> v = pelkit::util::ParseInt64(value);
      if (v) opts.*f = *v;
      return v.has_value();
    }
  };
  return std::visit(Setter{value, opts}, def.field);
}

// Booleans show no kind, because they take no separate value.
std::string kindOf(const FlagDef& def) {
  if (std::holds_alternative<TextField>(def.field)) return "text";
  if (std::holds_alternative<IntField>(def.field)) return "int";
  return "";
}

// The default as shown in the option list; empty when there is none to show.
std::string defaultText(const FlagDef& def) {
  // Built once from the struct's defaults, so the list shows built-in values even after Flags has
  // been changed; an empty text, zero int or false bool is not shown, while gc shows -1 and c
  // shows "kiv.json".
  static const Options defaults;
  if (auto f = std::get_if<TextField>(&def.field)) {
    const std::string& v = defaults.**f;
    return v.empty() ? "" : "\"" + v + "\"";
  }
  if (auto f = std::get_if<IntField>(&def.field)) {
    int64_t v = defaults.**f;
    return v == 0 ? "" : std::to_string(v);
  }
  return defaults.*std::get<BoolField>(def.field) ? "true" : "";
}

// On error `rest` stays empty.
FlagParse fail(std::string message) {
  return FlagParse{FlagOutcome::kError, std::move(message), {}};
}

}  // namespace

FlagParse ParseFlags(const std::vector<std::string>& args, Options& opts) {
  FlagParse result;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" also stops parsing and goes, with everything after it, into `rest`.
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: parsing stops
    size_t dashes = arg[1] == '-' ? 2 : 1;
    // The "--" itself is consumed; the arguments after it go to `rest` even when they begin with
    // '-'.
    if (arg.size() == 2 && dashes == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string_view body = arg.substr(dashes);
    // Rejects forms such as "---x", "-=v" and "--=v".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail("bad option syntax: " + std::string(arg));
    }
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    // Splits at the first '=' only: "-c=a=b" gives c the value "a=b", and "-c=" sets it empty.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    const FlagDef* def = findFlag(name);
    if (def == nullptr) {
      // Help is seen only as an unknown name; parsing stops there and anything set before it stays
      // in `opts`.
      if (name == "h" || name == "help") return FlagParse{FlagOutcome::kHelp, "", {}};
      return fail("unknown option: -" + std::string(name));
    }
    bool is_bool = std::holds_alternative<BoolField>(def->field);
    // A boolean never takes the next argument: "-tls false" sets tls to true and stops at "false",
    // which lands in `rest`.
    if (!has_value && is_bool) {
      value = "true";
      has_value = true;
    }
    if (!has_value) {
      // The next argument is taken even when it starts with '-': "-c -tls" sets c to "-tls".
      if (i + 1 >= args.size()) return fail("option needs a value: -" + std::string(name));
      value = args[++i];
    }
    // Options already set by earlier arguments keep their new values in `opts` when a later one
    // fails.
    if (!setValue(*def, value, opts)) {
      std::string want = is_bool ? "a boolean" : "a signed decimal integer";
      return fail("invalid value \"" + std::string(value) + "\" for option -" +
                  std::string(name) + ": not " + want);
    }
  }
  // `i` is the first argument not consumed: where the loop broke, or args.size() when all were
  // options.
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string FlagDefaults() {
  std::string out = "options:\n";
  for (const auto& def : kFlags) {
    std::string head = "  -" + std::string(def.name);
    std::string kind = kindOf(def);
    if (!kind.empty()) head += " " + kind;
    // Pads the name column to 16 characters: "  -c text" (9 characters) gets 7 blanks, and a head
    // of 16 or more gets one blank.
    if (head.size() < 16) head.resize(16, ' ');
    else head += ' ';
    out += head + def.usage;
    std::string d = defaultText(def);
    if (!d.empty()) out += " (default " + d + ")";
    out += '\n';
  }
  return out;
}

}  // namespace sys
