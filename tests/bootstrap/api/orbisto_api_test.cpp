// The base address: default, first-use freeze, validation, and the endpoint addresses.
#include "bootstrap/api/orbisto_api.h"

#include "platform/json/url_encoding.h"
#include "platform/runtime/log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace OrbistoAPI;

// Checks the one base address that the address functions build on. The address is shared state:
// the first BaseUrl() call fixes it, and SetBaseUrl() after that is refused, so the fixture resets
// it before and after each of its tests. The tests read the default, set another address before
// and after first use, and compare the built addresses with literal strings. The refused late call
// is tested twice, by its log line when NDEBUG is defined and by the death of the process
// otherwise. The last test calls NormalizeBaseUrl() directly with a table of inputs.
class BaseAddress : public ::testing::Test {
protected:
    void SetUp() override { ResetBaseUrlForTests(); }
    void TearDown() override { ResetBaseUrlForTests(); }
};

TEST_F(BaseAddress, DefaultIsLoopbackOnPort5050) {
    EXPECT_EQ(BaseUrl(), "http://127.0.0.1:5050/");
    EXPECT_EQ(BaseUrl(), std::string(kDefaultBaseUrl));
}

TEST_F(BaseAddress, MarkerAddressWithEmptyUidEndsInIdEquals) {
    const std::string url = BaseUrl() + "api/get_marker_data.php?id=" + "";
    EXPECT_EQ(url.substr(url.size() - 3), "id=");
    // An empty uid keeps the parameter with an empty value; the address is not shortened and no
    // error is raised.
    EXPECT_EQ(MarkerDataUrl(""), "http://127.0.0.1:5050/api/get_marker_data.php?id=");
}

TEST_F(BaseAddress, PlainValuesGiveTheConcatenatedForm) {
    // Letters, digits, '_' and '-' are unreserved in URLs, so percent-encoding leaves this uid as
    // it is and the plain concatenation matches.
    EXPECT_EQ(MarkerDataUrl("3f2a9c_target-01"), BaseUrl() + "api/get_marker_data.php?id=" + "3f2a9c_target-01");
    EXPECT_EQ(RedirectUrl("shop"), BaseUrl() + "redirect.php?link=shop");
    // ScanNumUrl() takes its base as an argument, so the stored base address has no part in this
    // result.
    EXPECT_EQ(ScanNumUrl("http://stats.local:8080/", "42"), "http://stats.local:8080/scan_num.php?id=42");
}

TEST_F(BaseAddress, OutsideValuesCannotAddParametersOrBreakTheRequest) {
    // '&' becomes %26 and '=' becomes %3D, which keeps "debug=1" inside the value of id instead of
    // making it a second parameter.
    EXPECT_EQ(MarkerDataUrl("a&debug=1"), "http://127.0.0.1:5050/api/get_marker_data.php?id=a%26debug%3D1");
    EXPECT_EQ(RedirectUrl("http://x.y/?a=1 b#c"),
              "http://127.0.0.1:5050/redirect.php?link=http%3A%2F%2Fx.y%2F%3Fa%3D1%20b%23c");
    // A raw CR LF would end the request line and let "X: y" pass as a header; encoded as %0D%0A it
    // stays part of the id.
    EXPECT_EQ(ScanNumUrl("http://h/", "1\r\nX: y"), "http://h/scan_num.php?id=1%0D%0AX%3A%20y");
}

TEST_F(BaseAddress, SetBeforeFirstUseThenFixed) {
    // The address is given without its final slash and read back with one, which the address
    // functions need because they append paths such as "api/..." directly.
    ASSERT_TRUE(SetBaseUrl("http://127.0.0.1:40123"));
    EXPECT_EQ(BaseUrl(), "http://127.0.0.1:40123/");
    EXPECT_EQ(MarkerDataUrl("u"), "http://127.0.0.1:40123/api/get_marker_data.php?id=u");
}

#ifdef NDEBUG
TEST_F(BaseAddress, SetAfterFirstUseIsRefusedAndLogged) {
    orbisto::rt::ScopedLogCapture log;
    // This read is the first use that fixes the address, so it has to come before the SetBaseUrl()
    // call below.
    EXPECT_EQ(BaseUrl(), "http://127.0.0.1:5050/");
    std::string error;
    EXPECT_FALSE(SetBaseUrl("http://10.0.0.1:5050/", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(BaseUrl(), "http://127.0.0.1:5050/");
    EXPECT_TRUE(log->ContainsSubstring("OrbistoAPI::SetBaseUrl()"));
}
#else
TEST_F(BaseAddress, SetAfterFirstUseAsserts) {
    // The death test runs its statement in a child process, so both calls belong inside it: the
    // first use and the abort leave the address of this process untouched.
    EXPECT_DEATH(
        {
            (void)BaseUrl();
            (void)SetBaseUrl("http://10.0.0.1:5050/");
        },
        "SetBaseUrl");
}
#endif

TEST_F(BaseAddress, InvalidAddressIsRefusedAndDefaultKept) {
    std::string error;
    EXPECT_FALSE(SetBaseUrl("ftp://host:5050/", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(BaseUrl(), "http://127.0.0.1:5050/");
}

TEST(NormalizeBaseUrl, Table) {
    struct Case {
        const char* input;
        const char* normalized;  // nullptr: refused
    };
    const Case cases[] = {
        {"http://127.0.0.1:5050/", "http://127.0.0.1:5050/"},
        {"http://127.0.0.1:5050", "http://127.0.0.1:5050/"},
        {"http://localhost", "http://localhost:5050/"},  // the port is always explicit
        {"HTTP://Example.org:5050/orbisto", "http://Example.org:5050/orbisto/"},
        {"http://example.org:5050/a/b/", "http://example.org:5050/a/b/"},
        {"http://[::1]:5050/", "http://[::1]:5050/"},
        {"http://[::1]", "http://[::1]:5050/"},
        {"http://host:1/", "http://host:1/"},
        {"http://host:65535/", "http://host:65535/"},
        {"https://host:5050/", nullptr},
        {"host:5050", nullptr},
        {"", nullptr},
        {"http://", nullptr},
        {"http:///path", nullptr},
        {"http://:5050/", nullptr},
        {"http://host:/", nullptr},
        {"http://host:0/", nullptr},
        {"http://host:65536/", nullptr},
        {"http://host:50x0/", nullptr},
        {"http://host:-1/", nullptr},
        {"http://user:pw@host:5050/", nullptr},
        {"http://host:5050/?a=1", nullptr},
        {"http://host:5050/#f", nullptr},
        {"http://ho st:5050/", nullptr},
        {"http://host:5050/a b/", nullptr},
        {"http://host:5050/%zz/", nullptr},
        {"http://[::1:5050/", nullptr},
        {"http://[]:5050/", nullptr},
        {"http://[::1]x/", nullptr},
        {"http://host\r\n:5050/", nullptr},
    };
    for (const Case& c : cases) {
        std::string error;
        auto normalized = NormalizeBaseUrl(c.input, &error);
        if (c.normalized) {
            // A refused row has no value to dereference on the next line, so this check must end
            // the test; the checks for refused inputs can fail and let the loop go on.
            ASSERT_TRUE(normalized) << c.input << ": " << error;
            EXPECT_EQ(*normalized, c.normalized);
        } else {
            EXPECT_FALSE(normalized) << c.input;
            EXPECT_FALSE(error.empty()) << c.input;
        }
    }
}

}  // namespace
