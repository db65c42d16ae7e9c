// The shared option parser, and every program answering --version and the "--flag=value" form.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

#include "platform/cli/option_parser.h"
#include "support/program_launcher.h"

namespace orbisto::cli {
namespace {

// Feeds argument lists to ParseOptions and compares the values, flags, positionals and messages
// that come back, then starts the built programs through the shell to see their command lines
// follow the same rules. A syntax lists the options that take a value, then the flags, and
// optionally the options that may repeat. A mistake gives no result and puts its message in the
// error string. The program test needs the binaries to be present under ORBISTO_BINARY_DIR.
const OptionSyntax kSyntax{{"--port", "--name"}, {"--quiet"}};

TEST(OptionParser, BothValueFormsFlagsAndPositionals) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        // The same map type as the parser's values, transparent comparator included, so the two
        // can be compared directly.
        std::map<std::string, std::string, std::less<>> values;
        bool quiet;
        std::vector<std::string> positionals;
    };
    // A joined option is split at its first "=", so "--name=a=b" gives "a=b". The joined form also
    // accepts a value starting with "--", and a bare "--" turns everything after it into
    // positionals, even "-h".
    const std::vector<Case> cases = {
        {"spaced", {"--port", "80", "x"}, {{"--port", "80"}}, false, {"x"}},
        {"joined", {"--port=80", "--quiet"}, {{"--port", "80"}}, true, {}},
        {"joined empty", {"--name="}, {{"--name", ""}}, false, {}},
        {"value with '='", {"--name=a=b"}, {{"--name", "a=b"}}, false, {}},
        {"joined value starting with --", {"--name=--x"}, {{"--name", "--x"}}, false, {}},
        {"after --", {"--", "--port", "-h"}, {}, false, {"--port", "-h"}},
        {"single dash is positional", {"-", "-x"}, {}, false, {"-", "-x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string error;
        const auto parsed = ParseOptions(c.args, kSyntax, &error);
        ASSERT_TRUE(parsed) << error;
        EXPECT_EQ(parsed->values, c.values);
        EXPECT_EQ(parsed->Flag("--quiet"), c.quiet);
        EXPECT_EQ(parsed->positionals, c.positionals);
    }
}

TEST(OptionParser, ARepeatableOptionKeepsEveryValueInOrder) {
    const OptionSyntax syntax{{"--image", "--port"}, {}, {"--image"}};
    std::string error;
    const auto parsed = ParseOptions(std::vector<std::string>{"--image", "a.jpg", "--image=b.png", "--image", "c"},
                                     syntax, &error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->Values("--image"), (std::vector<std::string>{"a.jpg", "b.png", "c"}));
    // Asked for a single value, a repeated option answers with its first one.
    EXPECT_EQ(parsed->Value("--image"), "a.jpg");
    EXPECT_TRUE(parsed->Values("--port").empty());
    // Only the options named repeatable may be.
    EXPECT_FALSE(ParseOptions(std::vector<std::string>{"--port", "1", "--port", "2"}, syntax, &error));
    EXPECT_EQ(error, "--port given twice");
}

TEST(OptionParser, MistakesAreNamed) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // A following option is not swallowed as a value: "--port --quiet" leaves --port without one.
    // Repeats are counted across both forms, so "--port 1 --port=2" is refused too.
    const std::vector<Case> cases = {
        {{"--colour", "red"}, "unknown option --colour"}, {{"--port"}, "--port needs a value"},
        {{"--port", "--quiet"}, "--port needs a value"},  {{"--port", "1", "--port=2"}, "--port given twice"},
        {{"--quiet=yes"}, "--quiet takes no value"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseOptions(c.args, kSyntax, &error));
        EXPECT_EQ(error, c.message);
    }
    std::string error;
    // Neither -h nor --version is listed in kSyntax, so the parser knows them by itself.
    const auto help = ParseOptions(std::vector<std::string>{"-h", "--version"}, kSyntax, &error);
    ASSERT_TRUE(help);
    EXPECT_TRUE(help->help);
    EXPECT_TRUE(help->version);
}

// Returns the status from pclose, which is a wait status and not a plain exit code, so callers
// compare it only with 0. If the pipe cannot be opened the status is -1 and the output is empty.
std::pair<int, std::string> RunShell(const std::string& command) {
    std::string out;
    // Error output is joined to standard output, since popen reads only the latter and the checks
    // below look for error messages.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return {-1, {}};
    // A line longer than 255 characters arrives in several pieces, which the loop joins again.
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
    return {::pclose(pipe), out};
}

TEST(Programs, EveryProgramAnswersVersionAndTheJoinedForm) {
    const std::string bin = ORBISTO_BINARY_DIR;
    const std::vector<std::pair<std::string, std::string>> programs = {
        {"orbisto", bin + "/src/orbisto"},
        {"orbisto-server", bin + "/server/orbisto-server"},
        {"orbisto-track", bin + "/tools/track/orbisto-track"},
        {"orbisto-demo", bin + "/tools/demo/orbisto-demo"},
    };
    for (const auto& [name, path] : programs) {
        SCOPED_TRACE(name);
        const auto [status, out] = RunShell(orbisto::testing::LaunchPrefix() + "'" + path + "' --version");
        EXPECT_EQ(status, 0) << out;
        // The whole output is compared, so a stray warning on either stream fails the test as
        // well.
        EXPECT_EQ(out, name + " " + std::string(Version()) + "\n");
    }
    // The joined form reaches the same check as the spaced one.
    for (const std::string& form : {std::string(" --frames 0"), std::string(" --frames=0")}) {
        // Each form begins with a space, which ends the --camera argument. Without it "--frames"
        // would become part of the "synthetic:" value.
        const auto [status, out] = RunShell(orbisto::testing::LaunchPrefix() + "'" + bin + "/tools/track/orbisto-track' --camera synthetic:" + form);
        EXPECT_NE(status, 0);
        EXPECT_NE(out.find("--frames needs a positive whole number, not \"0\""), std::string::npos) << out;
    }
    for (const std::string& form : {std::string(" --size 0x0"), std::string(" --size=0x0")}) {
        const auto [status, out] = RunShell(orbisto::testing::LaunchPrefix() + "'" + bin + "/src/orbisto'" + form);
        EXPECT_NE(status, 0);
        EXPECT_NE(out.find("--size"), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace orbisto::cli
