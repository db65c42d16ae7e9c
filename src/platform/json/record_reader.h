// Reads JSON text into plain typed records that declare their member keys once.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Supports:
//  - text as std::optional<std::string> (JSON string or null; null gives none)
//  - bool, int32_t, int64_t (JSON integers in range), float, double (any JSON number in range)
//  - nested records, by value (null keeps the defaults) or as std::optional<Record> (null gives none)
//  - std::vector of any supported kind (JSON array; null gives an empty list)
// Reading rules, the same for every record:
//  - members the record does not declare are ignored, at every level;
//  - a declared member that is absent keeps the value it had (the record's default);
//  - the exact key is looked up first; failing that, the first key that equals it when ASCII
//    letter case is ignored;
//  - a value of the wrong kind (an object where text is expected, text where a number is expected,
//    null for a number or a boolean, a fraction or an out-of-range value for an integer, ...)
//    fails the whole parse; the error text names the declared key path, e.g.
//    "response.content.data.data: expected text, found object". Error texts never quote values
//    from the document, so they are safe to log even when the document holds credentials.
// Threads: a Reader exists only inside one Parse() call, on the calling thread. Parse() itself is
// reentrant and may run on any thread.
//
// A record declares its members in a Describe member function:
//     struct Point {
//         int32_t x = 0;
//         std::optional<std::string> label;
//         void Describe(orbisto::json::Reader& r) { r.Field("x", x); r.Field("label", label); }
//     };
//     std::string error;
//     std::optional<Point> p = orbisto::json::Parse<Point>(text, &error);

namespace orbisto::json {

class Reader;

template <class R>
concept Record = std::default_initializable<R> && requires(R& record, Reader& reader) {
    record.Describe(reader);
};

// Parses `text` as a record R by the reading rules above. Returns none when the text is not JSON,
// its top level is not an object, or a member has the wrong kind; `error` (if given) then says why.
template <Record R>
std::optional<R> Parse(std::string_view text, std::string* error = nullptr);

class Reader {
public:
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Reads the member `key` of the current object into `member`; an absent member is left as is.
    template <class T>
    void Field(std::string_view key, T& member) {
        if (EnterMember(key)) {
            Value(member);
            Leave();
        }
    }

    // Read the value at the current position (used by Field and for list elements).
    void Value(std::optional<std::string>& text);
    void Value(bool& flag);
    void Value(int32_t& number);
    void Value(int64_t& number);
    void Value(float& number);
    void Value(double& number);

    template <Record R>
    void Value(R& record) {
        if (AtObject()) record.Describe(*this);
    }

    template <Record R>
    void Value(std::optional<R>& record) {
        if (AtObject()) {
            record.emplace();
            record->Describe(*this);
        } else if (!failed()) {
            record.reset();
        }
    }

    template <class T>
    void Value(std::vector<T>& list) {
        std::size_t count = 0;
        if (!AtArray(count)) {
            if (!failed()) list.clear();
            return;
        }
        std::vector<T> read;
        read.reserve(count);
        for (std::size_t i = 0; i < count && !failed(); ++i) {
            T element{};
            EnterElement(i);
            Value(element);
            Leave();
            read.push_back(std::move(element));
        }
        if (!failed()) list = std::move(read);
    }

    bool failed() const;

private:
    template <Record R>
    friend std::optional<R> Parse(std::string_view text, std::string* error);

    explicit Reader(std::string_view text);

    // Parses the text and positions the reader on its top-level object; false when that fails.
    bool BeginDocument();
    const std::string& error() const;

    bool EnterMember(std::string_view key);
    void EnterElement(std::size_t index);
    void Leave();
    // True at an object; false at null (nothing to read) or on a wrong kind (then failed()).
    bool AtObject();
    // True at an array, with its size; false at null (the list becomes empty) or on a wrong kind.
    bool AtArray(std::size_t& count);

    struct State;
    std::unique_ptr<State> state_;
};

template <Record R>
std::optional<R> Parse(std::string_view text, std::string* error) {
    Reader reader(text);
    R record{};
    if (reader.BeginDocument()) record.Describe(reader);
    if (reader.failed()) {
        if (error) *error = reader.error();
        return std::nullopt;
    }
    if (error) error->clear();
    return record;
}

}  // namespace orbisto::json
