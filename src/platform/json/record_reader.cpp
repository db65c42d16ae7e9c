// Record reader on nlohmann/json: lookup with the case rule, kind checks and key-path errors.
#include "platform/json/record_reader.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace orbisto::json {

namespace {

using Json = nlohmann::ordered_json;

// Parses the whole text into a JSON tree, then lets a record's Describe calls walk it through a
// stack of frames, each pointing at a node and holding its piece of the key path. BeginDocument
// must come first, since the other steps read the top frame. Entering a member or element pushes a
// frame, the Value overloads check and copy the node on top, and Leave pops it. The first failure
// is kept in the shared State and turns later lookups and reads into no-ops.
char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

// Names the kind found for error texts, never the value itself.
const char* KindName(const Json& node) {
    switch (node.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::object:
            return "object";
        case Json::value_t::array:
            return "array";
        case Json::value_t::string:
            return "text";
        case Json::value_t::boolean:
            return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer";
        case Json::value_t::number_float:
            return "fractional number";
        case Json::value_t::binary:
            return "binary";
        case Json::value_t::discarded:
            return "invalid value";
    }
    return "unknown value";
}

// Far deeper than any record of ours; refusing deeper text keeps the library's recursive copy
// and destruction of values off the stack limit.
constexpr int kMaxDepth = 128;

// Thrown from the parser callback to stop parsing at once; a type of its own keeps it apart from
// the library's exceptions.
struct TooDeep {};

struct Frame {
    // Points into State::document, so the document must not change while frames exist.
    const Json* node;
    std::string segment;  // ".key", "[3]" or empty for the document itself
};

}  // namespace

struct Reader::State {
    std::string text;
    Json document;
    std::vector<Frame> frames;
    // Once set it stays set, and error keeps the message of the first failure.
    bool failed = false;
    std::string error;

    const Json& current() const { return *frames.back().node; }

    std::string Path() const {
        std::string path;
        for (const Frame& frame : frames) path += frame.segment;
        // Member segments start with a dot, so the first one is cut: ".items", "[3]" and ".name"
        // join to "items[3].name".
        if (!path.empty() && path.front() == '.') path.erase(0, 1);
        return path.empty() ? std::string("(top level)") : path;
    }

    // Must run before the failing node's frame is popped, because both the path and the found kind
    // come from the frame stack.
    void Fail(std::string_view expected) {
        if (failed) return;
        failed = true;
        error = Path() + ": expected " + std::string(expected) + ", found " + KindName(current());
    }

    void FailRange(std::string_view what) {
        if (failed) return;
        failed = true;
        error = Path() + ": number out of range for " + std::string(what);
    }
};

Reader::Reader(std::string_view text) : state_(std::make_unique<State>()) {
    state_->text = text;
}

Reader::~Reader() = default;

bool Reader::failed() const {
    return state_->failed;
}

const std::string& Reader::error() const {
    return state_->error;
}

bool Reader::BeginDocument() {
    State& s = *state_;
    const auto limitDepth = [](int depth, Json::parse_event_t, Json&) {
        // The callback runs during parsing, so the throw comes before a deeper tree is built.
        if (depth > kMaxDepth) throw TooDeep{};
        return true;
    };
    try {
        s.document = Json::parse(s.text, limitDepth);
    } catch (const TooDeep&) {
        // The failures in these handlers set the fields directly: no frame exists yet, and Fail()
        // would read the top of an empty stack.
        s.failed = true;
        s.error = "text nests deeper than " + std::to_string(kMaxDepth) + " levels";
        return false;
    } catch (const Json::parse_error& e) {
        // The library's message quotes the offending text; keep only the position.
        s.failed = true;
        s.error = "text is not valid JSON (syntax error at byte " + std::to_string(e.byte) + ")";
        return false;
    } catch (const Json::exception&) {
        // Reached by library errors other than syntax errors, such as a number too large for a
        // double, like 1e400.
        s.failed = true;
        s.error = "text is not valid JSON";
        return false;
    }
    // The root frame goes in before the object check so that Fail() can name the kind found. It
    // stays for the reader's whole life.
    s.frames.push_back(Frame{&s.document, {}});
    if (!s.document.is_object()) {
        s.Fail("an object");
        return false;
    }
    return true;
}

// False means there is nothing to read, either because the member is absent or because an earlier
// read failed; an absent member is no error. Leave() must follow only when this returns true.
bool Reader::EnterMember(std::string_view key) {
    State& s = *state_;
    if (s.failed) return false;
    const Json& object = s.current();
    if (!object.is_object()) return false;
    const Json* found = nullptr;
    auto exact = object.find(key);
    if (exact != object.end()) {
        found = &*exact;
    } else {
        // ordered_json keeps document order, so with "Data" before "DATA" a lookup of "data" picks
        // "Data".
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (EqualsIgnoringAsciiCase(it.key(), key)) {
                found = &it.value();
                break;
            }
        }
    }
    if (!found) return false;
    // The path takes the declared key, not the document's spelling.
    s.frames.push_back(Frame{found, "." + std::string(key)});
    return true;
}

// The index must lie below the count AtArray() gave, as the const operator[] does not check it.
void Reader::EnterElement(std::size_t index) {
    State& s = *state_;
    const Json& array = s.current();
    s.frames.push_back(Frame{&array[index], "[" + std::to_string(index) + "]"});
}

void Reader::Leave() {
    state_->frames.pop_back();
}

bool Reader::AtObject() {
    State& s = *state_;
    if (s.failed) return false;
    const Json& node = s.current();
    if (node.is_object()) return true;
    // Null returns false without failing, so callers tell it from a wrong kind by asking failed().
    if (!node.is_null()) s.Fail("an object");
    return false;
}

bool Reader::AtArray(std::size_t& count) {
    State& s = *state_;
    if (s.failed) return false;
    const Json& node = s.current();
    if (node.is_array()) {
        count = node.size();
        return true;
    }
    if (!node.is_null()) s.Fail("a list");
    return false;
}

void Reader::Value(std::optional<std::string>& text) {
    State& s = *state_;
    if (s.failed) return;
    const Json& node = s.current();
    if (node.is_string()) {
        text = node.get_ref<const std::string&>();
    } else if (node.is_null()) {
        text.reset();
    } else {
        s.Fail("text");
    }
}

void Reader::Value(bool& flag) {
    State& s = *state_;
    if (s.failed) return;
    const Json& node = s.current();
    if (node.is_boolean()) {
        flag = node.get<bool>();
    } else {
        // Null ends up here too, since a plain bool has no way to hold "none".
        s.Fail("a boolean");
    }
}

namespace {

// Leaves `out` untouched when it returns false; outOfRange then tells an integer that does not fit
// from a node that is no integer.
template <class Int>
bool ReadInteger(const Json& node, Int& out, bool& outOfRange) {
    outOfRange = false;
    // Must be tested first, because is_number_integer() is also true for unsigned values. The
    // parser stores non-negative integers as unsigned, so 3000000000 read into an int32_t is
    // compared with 2147483647 here and refused.
    if (node.is_number_unsigned()) {
        const auto v = node.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
            outOfRange = true;
            return false;
        }
        out = static_cast<Int>(v);
        return true;
    }
    if (node.is_number_integer()) {
        const auto v = node.get<std::int64_t>();
        // An int64_t target holds every signed value, so the check is compiled just for narrower
        // types.
        if constexpr (sizeof(Int) < sizeof(std::int64_t)) {
            if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) {
                outOfRange = true;
                return false;
            }
        }
        out = static_cast<Int>(v);
        return true;
    }
    // A number written with a fraction or exponent is stored as floating point and ends here, even
    // 3.0.
    return false;
}

}  // namespace

void Reader::Value(int32_t& number) {
    State& s = *state_;
    if (s.failed) return;
    bool outOfRange = false;
    if (ReadInteger(s.current(), number, outOfRange)) return;
    if (outOfRange) {
        s.FailRange("a 32-bit integer");
    } else {
        s.Fail("an integer");
    }
}

void Reader::Value(int64_t& number) {
    State& s = *state_;
    if (s.failed) return;
    bool outOfRange = false;
    if (ReadInteger(s.current(), number, outOfRange)) return;
    if (outOfRange) {
        s.FailRange("a 64-bit integer");
    } else {
        s.Fail("an integer");
    }
}

void Reader::Value(double& number) {
    State& s = *state_;
    if (s.failed) return;
    const Json& node = s.current();
    if (!node.is_number()) {
        s.Fail("a number");
        return;
    }
    // Integers are accepted as well; beyond 2^53 they may be rounded.
    number = node.get<double>();
}

void Reader::Value(float& number) {
    State& s = *state_;
    if (s.failed) return;
    const Json& node = s.current();
    if (!node.is_number()) {
        s.Fail("a number");
        return;
    }
    const double wide = node.get<double>();
    // The parser never yields infinities or NaN; a finite value beyond float range is refused
    // rather than turned into an infinity.
    if (!std::isfinite(wide) || std::fabs(wide) > static_cast<double>(std::numeric_limits<float>::max())) {
        s.FailRange("a 32-bit float");
        return;
    }
    number = static_cast<float>(wide);
}

}  // namespace orbisto::json
