// Command-line options shared by the programs: "--flag value" and "--flag=value", flags, positionals.
#include "platform/cli/option_parser.h"

#ifndef ORBISTO_VERSION
// Walks the arguments once, left to right, sorting each into positionals, the help and version
// marks, flags or valued options as the caller's OptionSyntax says. The first bad option ends the
// walk with no result and a message, so callers never see a half-filled ParsedOptions. The
// fallback defined here gives Version() and VersionLine() a text when the build sets none.
#define ORBISTO_VERSION "0.0.0"
#endif

namespace orbisto::cli {

std::optional<std::string> ParsedOptions::Value(std::string_view key) const {
    const auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> ParsedOptions::Values(std::string_view key) const {
    const auto it = all_values.find(key);
    if (it == all_values.end()) return {};
    return it->second;
}

std::optional<ParsedOptions> ParseOptions(std::span<const std::string> args, const OptionSyntax& syntax,
                                          std::string* error) {
    auto fail = [&](std::string text) -> std::optional<ParsedOptions> {
        if (error != nullptr) *error = std::move(text);
        return std::nullopt;
    };
    ParsedOptions parsed;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Besides "--..." just "-h" counts as an option, so "-", "-x" and "-5" land among the
        // positionals.
        if (options_ended || arg.size() < 2 || arg[0] != '-' || (arg[1] != '-' && arg != "-h")) {
            parsed.positionals.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
            continue;
        }
        if (arg == "--version") {
            parsed.version = true;
            continue;
        }
        const auto eq = arg.find('=');
        // Without '=' eq is npos and substr takes the whole argument; "--port=80" gives "--port".
        const std::string key = arg.substr(0, eq);
        if (syntax.valued.contains(key)) {
            if (parsed.values.contains(key) && !syntax.repeatable.contains(key)) return fail(key + " given twice");
            std::string value;
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
            } else if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
                // Advancing i keeps the loop from reading the value again as an argument. A value
                // with a single dash, such as "-5", is accepted here.
                value = args[++i];
            } else {
                return fail(key + " needs a value");
            }
            // try_emplace leaves an earlier value in place, which keeps the first one for
            // repeatable options. It must copy, as the next line moves the string away.
            parsed.values.try_emplace(key, value);
            parsed.all_values[key].push_back(std::move(value));
            continue;
        }
        if (syntax.flags.contains(key)) {
            if (eq != std::string::npos) return fail(key + " takes no value");
            parsed.flags.insert(key);
            continue;
        }
        return fail("unknown option " + key);
    }
    return parsed;
}

std::string_view Version() {
    return ORBISTO_VERSION;
}

std::string VersionLine(std::string_view program) {
    return std::string(program) + " " + std::string(Version()) + "\n";
}

}  // namespace orbisto::cli
