// Command-line options shared by the programs: "--flag value" and "--flag=value", flags, positionals.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Rules: a valued option takes the next argument or the text after '='; a next argument that starts
// with "--" is taken for a forgotten value (write --key=--text to pass one); "--" ends the options;
// --help / -h and --version are always recognised. Stateless; safe from any thread.
namespace orbisto::cli {

struct OptionSyntax {
    std::set<std::string, std::less<>> valued;  // options taking a value, e.g. "--port"
    std::set<std::string, std::less<>> flags;   // options without one, e.g. "--quiet"
    std::set<std::string, std::less<>> repeatable;  // valued options that may be given more than once
};

struct ParsedOptions {
    std::map<std::string, std::string, std::less<>> values;  // a repeatable option: its first value
    std::map<std::string, std::vector<std::string>, std::less<>> all_values;  // every value, in order
    std::set<std::string, std::less<>> flags;
    std::vector<std::string> positionals;
    bool help = false;
    bool version = false;

    std::optional<std::string> Value(std::string_view key) const;
    std::vector<std::string> Values(std::string_view key) const;
    bool Flag(std::string_view key) const { return flags.contains(key); }
};

// nullopt with the complaint in `error` ("unknown option --x", "--port needs a value", ...).
std::optional<ParsedOptions> ParseOptions(std::span<const std::string> args, const OptionSyntax& syntax,
                                          std::string* error);

// The release of every Orbisto program, e.g. "0.1.0".
std::string_view Version();

// "<program> <version>\n", what --version prints.
std::string VersionLine(std::string_view program);

}  // namespace orbisto::cli
