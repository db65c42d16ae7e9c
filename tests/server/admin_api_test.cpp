// The admin API over real loopback HTTP: the token, every marker operation, refusals, the console's files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "server/admin/admin_api.h"
#include "server/admin/admin_http.h"
#include "server/demo_content/camera_view.h"
#include "server_fixture.h"

namespace orbisto::server::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the admin API the way its console does, through a running server on loopback, and checks
// both the answers and what remains in the data directory. The fixture issues an admin token
// through the command line and starts the server on the same directory; Get and Send then attach
// that token unless a test passes other headers. Two tests call AdminApi directly, to look at the
// token check and the upload bound without HTTP between, and the last one feeds the multipart and
// query parsers with literal text. Several tests reuse a uid or picture from an earlier step, so
// their steps depend on order.
std::string Text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

class AdminApiTest : public ::testing::Test {
protected:
    // The token has to be issued before any request can sign in, and the command and the server
    // must work on the same data directory.
    AdminApiTest() {
        const CliRun rotate = RunCommand({"rotate-admin-token", "--data-dir", data_.Dir().root.string()});
        EXPECT_EQ(rotate.status, 0) << rotate.err;
        // The command prints "admin token " followed by the token and a newline. The prefix is 12
        // characters long, so the token starts at 12 and its length is the newline's position
        // minus 12.
        token_ = rotate.out.substr(std::string("admin token ").size(), rotate.out.find('\n') - 12);
        server_ = std::make_unique<RunningServer>(data_.Dir());
    }

    httplib::Headers Auth(const std::string& token) const { return {{"Authorization", "Bearer " + token}}; }
    httplib::Headers Auth() const { return Auth(token_); }

    httplib::Result Get(const std::string& path) {
        auto client = server_->Client();
        return client.Get(path, Auth());
    }
    httplib::Result Send(const std::string& method, const std::string& path,
                         const httplib::MultipartFormDataItems& items) {
        return Send(method, path, items, Auth());
    }
    // Requests other than PATCH go out as POST, whatever the method string says. A test that needs
    // DELETE or PUT calls the client itself.
    httplib::Result Send(const std::string& method, const std::string& path,
                         const httplib::MultipartFormDataItems& items, const httplib::Headers& headers) {
        auto client = server_->Client();
        if (method == "PATCH") {
            // This client version sends multipart bodies with POST only; build the body by hand.
            const std::string boundary = "orbistoTestBoundary7";
            std::string body;
            for (const auto& item : items) {
                // Each part is a delimiter line, a disposition header, an empty line, the content
                // and a line break. The file name is written only when there is one, so plain
                // fields stay plain fields.
                body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + item.name + "\"";
                if (!item.filename.empty()) body += "; filename=\"" + item.filename + "\"";
                body += "\r\n\r\n" + item.content + "\r\n";
            }
            // The two extra dashes mark the end of the body; without them it counts as unfinished.
            body += "--" + boundary + "--\r\n";
            return client.Patch(path, headers, body, ("multipart/form-data; boundary=" + boundary).c_str());
        }
        return client.Post(path, headers, items);
    }
    // With exceptions switched off, text that is not JSON yields a discarded value and does not
    // throw. The result itself must hold a response, as it is dereferenced here.
    json Body(const httplib::Result& r) { return json::parse(r->body, nullptr, false); }

    std::string PictureText(int index) const { return Text(data_.Picture(index)); }
    std::string VideoText() { return Text(ReadBytes(MakeSmallVideo(data_.Scratch(), "clip.mp4", 96, 64))); }

    // Members are destroyed in reverse order, so the server goes first, while its data directory
    // still exists.
    DataDirFixture data_;
    std::string token_;
    std::unique_ptr<RunningServer> server_;
};

TEST_F(AdminApiTest, OnlyTheCurrentAdminTokenSignsIn) {
    const std::string old_token = token_;
    // The token is rotated while the server is already running. The last case can only pass if the
    // server picks up the new token without a restart.
    const CliRun rotate = RunCommand({"rotate-admin-token", "--data-dir", data_.Dir().root.string()});
    ASSERT_EQ(rotate.status, 0);
    // Auth() reads token_, so from here on it signs with the new token, and the old one survives
    // only in old_token.
    token_ = rotate.out.substr(12, rotate.out.find('\n') - 12);
    ASSERT_NE(token_, old_token);
    struct Case {
        const char* label;
        httplib::Headers headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"no header", {}, 401},
        {"wrong token", Auth("0123456789abcdef"), 401},
        {"empty token", Auth(""), 401},
        {"the rotated-out token", Auth(old_token), 401},
        {"the token with one more character", Auth(token_ + "0"), 401},
        {"another scheme", {{"Authorization", "Basic " + token_}}, 401},
        {"the current token", Auth(), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto client = server_->Client();
        auto r = client.Get("/admin/api/markers", c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        // Checked for the successful answer as well as the refusals: no response may repeat the
        // current token.
        EXPECT_EQ(r->body.find(token_), std::string::npos);
    }
    // The public endpoints do not open the admin API's doors.
    auto client = server_->Client();
    EXPECT_EQ(client.Get("/api/get_marker_data.php?id=x")->body.find("markers"), std::string::npos);
}

TEST_F(AdminApiTest, AddShowEditRemoveAndTheRecogniserFollows) {
    auto added = Send("POST", "/admin/api/markers",
                      {{"name", "Poster", "", ""},
                       {"type", "video", "", ""},
                       {"picture", PictureText(1), "poster.png", "image/png"},
                       {"video", VideoText(), "clip.mp4", "video/mp4"}});
    ASSERT_TRUE(added);
    ASSERT_EQ(added->status, 201) << added->body;
    const json marker = Body(added);
    const std::string uid = marker["uid"];
    EXPECT_EQ(marker["type"], "video");
    // The request carried no transform, so 90 degrees about x is the default a new marker
    // receives.
    EXPECT_EQ(marker["transform"]["rotation"]["x"], 90.0);
    EXPECT_GE(marker["quality"]["stars"].get<int>(), 1);

    auto list = Get("/admin/api/markers");
    ASSERT_EQ(list->status, 200);
    ASSERT_EQ(Body(list)["markers"].size(), 1u);
    EXPECT_EQ(Body(list)["markers"][0]["name"], "Poster");
    auto picture = Get("/admin/api/markers/" + uid + "/picture");
    ASSERT_EQ(picture->status, 200);
    EXPECT_EQ(picture->get_header_value("Content-Type"), "image/png");
    // The stored picture comes back byte for byte, not re-encoded.
    EXPECT_EQ(picture->body, PictureText(1));

    // The running server recognises the new marker without a reload.
    demo::ViewParams view;
    // The picture is turned by 15 degrees in the simulated camera view, so a match needs
    // recognition and not equality of files.
    view.rotation_deg = 15;
    const std::string shot = Text(demo::MakeCameraView(data_.Picture(1), view)->encoded);
    auto client = server_->Client();
    auto found = PostQuery(client, SignQuery(data_.LoadCredentials(), shot, NowSeconds()), shot);
    ASSERT_TRUE(found);
    EXPECT_NE(found->body.find(uid), std::string::npos) << found->body;

    // The patch names only the name and one angle. Fields left out must keep their values, which
    // the type check below confirms.
    auto edited = Send("PATCH", "/admin/api/markers/" + uid,
                       {{"name", "Poster 2", "", ""}, {"transform", R"({"rotation":{"x":45}})", "", ""}});
    ASSERT_EQ(edited->status, 200) << edited->body;
    const json shown = Body(Get("/admin/api/markers/" + uid));
    EXPECT_EQ(shown["name"], "Poster 2");
    EXPECT_EQ(shown["transform"]["rotation"]["x"], 45.0);
    EXPECT_EQ(shown["type"], "video");

    ASSERT_TRUE(client.Get("/scan_num.php?id=" + uid));
    // A scan of an unknown id is still answered, but it is counted in unknown_total and not under
    // any marker.
    ASSERT_TRUE(client.Get("/scan_num.php?id=nobody"));
    const json stats = Body(Get("/admin/api/stats"));
    EXPECT_EQ(stats["markers"][0]["total"], 1);
    EXPECT_EQ(stats["unknown_total"], 1);
    EXPECT_EQ(Body(Get("/admin/api/markers"))["markers"][0]["scans"], 1);

    auto removed = client.Delete("/admin/api/markers/" + uid, Auth());
    ASSERT_EQ(removed->status, 200);
    EXPECT_TRUE(Body(Get("/admin/api/markers"))["markers"].empty());
    // Removing the marker must also remove its files. Both folders are empty because it was the
    // only marker in this data directory.
    EXPECT_TRUE(fs::is_empty(data_.Dir().Media()));
    EXPECT_TRUE(fs::is_empty(data_.Dir().Markers()));
    // The same shot that matched before is signed again with the current time, so the only thing
    // that has changed is the missing marker.
    auto gone = PostQuery(client, SignQuery(data_.LoadCredentials(), shot, NowSeconds()), shot);
    EXPECT_EQ(gone->body.find(uid), std::string::npos) << gone->body;
    EXPECT_EQ(client.Delete("/admin/api/markers/" + uid, Auth())->status, 404);
}

TEST_F(AdminApiTest, RefusalsSayWhyAndStoreNothing) {
    // This marker is stored through the fixture and not through the API, and it owns picture 2,
    // which the look-alike checks below send again.
    const std::string original = data_.AddModelMarker("Original", 2);
    // A check reports look-alikes with status 200 and stores nothing; the conflict status appears
    // only when the same picture is added as a marker.
    auto check = Send("POST", "/admin/api/check", {{"picture", PictureText(2), "p.png", "image/png"}});
    ASSERT_EQ(check->status, 200);
    EXPECT_EQ(Body(check)["look_alikes"][0]["uid"], original);
    EXPECT_GE(Body(check)["quality"]["score"].get<int>(), 1);
    auto fresh = Send("POST", "/admin/api/check", {{"picture", PictureText(3), "p.png", "image/png"}});
    EXPECT_TRUE(Body(fresh)["look_alikes"].empty());

    struct Case {
        const char* label;
        httplib::MultipartFormDataItems items;
        int status;
        const char* message;
    };
    // Apart from the look-alike case, the pictures sent are number 4, which no marker uses, so
    // each refusal comes from the field under test. Clip 3 is the first value past the range 0..2,
    // and 6666666e666 is far above the largest double, about 1.8e308.
    const std::vector<Case> cases = {
        {"look-alike",
         {{"name", "Copy", "", ""}, {"type", "model", "", ""}, {"picture", PictureText(2), "p.png", ""}},
         409,
         "looks like"},
        {"unknown template",
         {{"name", "S", "", ""},
          {"type", "special", "", ""},
          {"template", "Nope", "", ""},
          {"clip", "0", "", ""},
          {"picture", PictureText(4), "p.png", ""}},
         400,
         "unknown template"},
        {"clip out of range",
         {{"name", "S", "", ""},
          {"type", "special", "", ""},
          {"template", "KestaCakeScenario", "", ""},
          {"clip", "3", "", ""},
          {"picture", PictureText(4), "p.png", ""}},
         400,
         "clips 0..2"},
        {"no picture", {{"name", "M", "", ""}, {"type", "model", "", ""}}, 400, "no picture"},
        {"no video",
         {{"name", "V", "", ""}, {"type", "video", "", ""}, {"picture", PictureText(4), "p.png", ""}},
         400,
         "no video"},
        {"a text file as video",
         {{"name", "V", "", ""},
          {"type", "video", "", ""},
          {"picture", PictureText(4), "p.png", ""},
          {"video", "hello", "v.mp4", ""}},
         400,
         "not a video"},
        {"bad type",
         {{"name", "X", "", ""}, {"type", "hologram", "", ""}, {"picture", PictureText(4), "p.png", ""}},
         400,
         "type must be"},
        {"bad transform",
         {{"name", "X", "", ""},
          {"type", "model", "", ""},
          {"transform", "{\"size\":2}", "", ""},
          {"picture", PictureText(4), "p.png", ""}},
         400,
         "unknown transform key"},
        {"a number beyond a double in the transform",
         {{"name", "X", "", ""},
          {"type", "model", "", ""},
          {"transform", "{\"scale\":{\"x\":6666666e666}}", "", ""},
          {"picture", PictureText(4), "p.png", ""}},
         400,
         "number overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto r = Send("POST", "/admin/api/markers", c.items);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        EXPECT_NE(r->body.find(c.message), std::string::npos) << r->body;
    }
    // Only "Original" may be left after all the refusals, both in the list and as the single entry
    // in the marker folder.
    EXPECT_EQ(Body(Get("/admin/api/markers"))["markers"].size(), 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(data_.Dir().Markers()), fs::directory_iterator()), 1);
    // Refused uploads must not leave their temporary files behind either.
    EXPECT_TRUE(fs::is_empty(data_.Dir().root / "uploads"));

    // Forced, the look-alike is stored.
    auto forced = Send("POST", "/admin/api/markers",
                       {{"name", "Copy", "", ""},
                        {"type", "model", "", ""},
                        {"force", "1", "", ""},
                        {"picture", PictureText(2), "p.png", ""}});
    EXPECT_EQ(forced->status, 201) << forced->body;

    auto client = server_->Client();
    EXPECT_EQ(client.Post("/admin/api/markers", Auth(), "name=x", "application/x-www-form-urlencoded")->status, 400);
    // An unknown path gives 404, while a known path with a method it does not support gives 405,
    // as the next two lines show.
    EXPECT_EQ(client.Get("/admin/api/nothing", Auth())->status, 404);
    EXPECT_EQ(client.Put("/admin/api/markers", Auth(), "", "text/plain")->status, 405);
    EXPECT_EQ(client.Delete("/admin/api/markers", Auth())->status, 405);
}

// Writes without the current token are refused and change nothing: not the store, not the files.
TEST_F(AdminApiTest, WritesWithoutTheTokenStoreNothing) {
    const std::string uid = data_.AddModelMarker("Kept", 2);
    const auto before = Body(Get("/admin/api/markers"));
    // Directory iteration has no fixed order, so the paths are sorted before two listings are
    // compared. The scan is recursive and covers both folders, so a file added or removed at any
    // depth shows up.
    const auto files = [&] {
        std::vector<std::string> names;
        for (const auto& dir : {data_.Dir().Markers(), data_.Dir().Media()}) {
            for (const auto& entry : fs::recursive_directory_iterator(dir)) names.push_back(entry.path().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto filesBefore = files();
    // The request is complete and its picture differs from the stored one, so the token is the
    // only reason left to refuse it.
    const httplib::MultipartFormDataItems newMarker = {{"name", "Intruder", "", ""},
                                                       {"type", "model", "", ""},
                                                       {"picture", PictureText(5), "p.png", "image/png"}};
    const httplib::MultipartFormDataItems rename = {{"name", "Renamed", "", ""}};
    for (const auto& [label, headers] : std::vector<std::pair<std::string, httplib::Headers>>{
             {"no token", {}}, {"a wrong token", Auth("0123456789abcdef0123456789abcdef")}}) {
        // Add, edit and delete are each tried with both header sets, because each kind of write
        // has to be refused separately.
        SCOPED_TRACE(label);
        auto added = Send("POST", "/admin/api/markers", newMarker, headers);
        ASSERT_TRUE(added);
        EXPECT_EQ(added->status, 401);
        auto edited = Send("PATCH", "/admin/api/markers/" + uid, rename, headers);
        ASSERT_TRUE(edited);
        EXPECT_EQ(edited->status, 401);
        auto client = server_->Client();
        auto removed = client.Delete("/admin/api/markers/" + uid, headers);
        ASSERT_TRUE(removed);
        EXPECT_EQ(removed->status, 401);
    }
    EXPECT_EQ(Body(Get("/admin/api/markers")), before) << "a refused write changed the markers";
    EXPECT_EQ(files(), filesBefore) << "a refused write changed the stored files";
    // Reading the record straight from the store confirms the result without relying on the API's
    // own answer.
    auto store = data_.OpenStore();
    std::string error;
    const auto record = store.FindMarker(uid, &error);
    ASSERT_TRUE(record) << error;
    EXPECT_EQ(record->name, "Kept");
}

// The token is read once per request: by the admission check on the headers, or, for a caller that
// did not pass one, by Handle itself.
TEST_F(AdminApiTest, HandleChecksTheTokenUnlessAdmitAlreadyDid) {
    std::string error;
    // The object is used in process, without a server in front, so the test decides whether Admit
    // runs before Handle.
    auto api = AdminApi::Create(data_.Dir(), {}, &error);
    ASSERT_TRUE(api) << error;
    struct Case {
        const char* label;
        std::string token;
        int status;
    };
    const Case cases[] = {
        {"the token", token_, 200},
        {"a wrong token", "not-" + token_, 401},
        {"no token", "", 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        AdminRequest request;
        request.method = "GET";
        request.path = "/admin/api/markers";
        if (!c.token.empty()) request.headers["authorization"] = "Bearer " + c.token;
        // Admit returns a refusal or nothing, so an empty result means the caller may go on.
        const bool admitted = !api->Admit(request).has_value();
        EXPECT_EQ(admitted, c.status == 200);
        EXPECT_EQ(api->Handle(request).status, c.status) << "without Admit";
        // For a wrong or absent token signed_in stays false, so Handle checks the headers again
        // and still answers 401. With the right token it is true and Handle can rely on the
        // earlier check.
        request.signed_in = admitted;
        EXPECT_EQ(api->Handle(request).status, c.status) << "after Admit";
    }
}

TEST_F(AdminApiTest, AnUploadOverTheBoundIs413) {
    std::string error;
    // The last argument lowers the upload bound to 1000 bytes, so the 1001-byte part below exceeds
    // it by exactly one.
    auto api = AdminApi::Create(data_.Dir(), {}, &error, 1000);
    ASSERT_TRUE(api) << error;
    AdminRequest request;
    request.method = "POST";
    request.path = "/admin/api/markers";
    request.headers["authorization"] = "Bearer " + token_;
    // The form is handed over already split into parts, so the bound is tested inside Handle and
    // not in the HTTP layer.
    request.form = std::vector<FormPart>{{"picture", "p.png", "image/png", std::string(1001, 'x')}};
    const AdminResponse response = api->Handle(request);
    EXPECT_EQ(response.status, 413);
    EXPECT_NE(response.body.find("larger than 1000 bytes"), std::string::npos);
}

TEST_F(AdminApiTest, TheConsoleIsServedFromItsFolderOnly) {
    // No token is sent here: the console's own files must load before anyone has signed in.
    auto client = server_->Client();
    auto index = client.Get("/admin/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_NE(index->body.find("lang=\"ru\""), std::string::npos);
    EXPECT_NE(index->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
    EXPECT_EQ(client.Get("/admin/console.js")->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    // Two paths try to climb out of the folder, one with an encoded slash (%2F), one names a dot
    // file and one a file that does not exist. All get the same 404, so the answer does not tell
    // them apart.
    for (const char* path :
         {"/admin/..%2Forbisto.db", "/admin/.hidden", "/admin/nothing.html", "/admin/../data/orbisto.db"}) {
        SCOPED_TRACE(path);
        auto r = client.Get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404);
    }
}

TEST(Multipart, PartsAreSplitAndMalformedBodiesRefused) {
    // The boundary is given in quotes, which the parser has to strip before it looks for
    // delimiters.
    const std::string type = "multipart/form-data; boundary=\"b0\"";
    // The second part contains a line starting with "--b0" followed by other text. Such a line is
    // data, not a delimiter, and must not split the part.
    const auto parts = ParseMultipart(type,
                                      "--b0\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nPoster\r\n"
                                      "--b0\r\nContent-Disposition: form-data; name=\"picture\"; filename=\"p.png\"\r\n"
                                      "Content-Type: image/png\r\n\r\n\x89PNG\r\n--b0 not yet\r\n"
                                      "--b0--\r\n");
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].name, "name");
    // The line break before a delimiter belongs to the delimiter, so the value is "Poster" without
    // a trailing break.
    EXPECT_EQ((*parts)[0].data, "Poster");
    EXPECT_EQ((*parts)[1].filename, "p.png");
    EXPECT_EQ((*parts)[1].content_type, "image/png");
    EXPECT_EQ((*parts)[1].data, "\x89PNG\r\n--b0 not yet");

    struct Bad {
        const char* label;
        std::string type;
        std::string body;
    };
    // Each body breaks one rule of the format, and the whole body is then refused: no parts read
    // so far are returned.
    const std::vector<Bad> bad = {
        {"not multipart", "text/plain", "--b0\r\n\r\n"},
        {"no boundary", "multipart/form-data", "--b0--"},
        {"no closing delimiter", type, "--b0\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx"},
        {"headers never end", type, "--b0\r\nContent-Disposition: form-data; name=\"a\"\r\n"},
        {"part without a name", type, "--b0\r\nContent-Type: text/plain\r\n\r\nx\r\n--b0--"},
        {"header without colon", type, "--b0\r\nnonsense\r\n\r\nx\r\n--b0--"},
        {"no delimiter at all", type, "just text"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.label);
        EXPECT_FALSE(ParseMultipart(b.type, b.body));
    }
    // Both %20 and + decode to a space, so "a%20b+c" becomes "a b c".
    EXPECT_EQ(QueryParameter("since=2025-01-02&x=a%20b+c", "x"), "a b c");
    // An absent parameter gives no value at all, which lets callers tell it from one that is
    // present but empty.
    EXPECT_EQ(QueryParameter("since=2025-01-02", "none"), std::nullopt);
}

}  // namespace
}  // namespace orbisto::server::testing
