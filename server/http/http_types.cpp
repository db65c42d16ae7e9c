// The server's own request, response and route types: handlers never see the HTTP library's types.
#include "server/http/http_types.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "server/http/request_policy.h"

namespace orbisto::server {
namespace {

// The size test comes first because std::equal takes its length from a alone and would read past a
// shorter b. The casts matter too: std::tolower is undefined for negative char values.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A prefix is compared byte for byte, not by path segment: "/a/" takes "/a/b" but not "/a". substr
// clamps, so a path shorter than the prefix simply fails to match.
bool Matches(const HttpRoute& route, std::string_view path) {
    if (route.prefix) return path.substr(0, route.path.size()) == route.path;
    return path == route.path;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test, a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

// The view points into this request's headers, so it must not outlive them. An absent header and
// one with an empty value look the same to the caller.
std::string_view HttpRequest::Header(std::string_view name) const {
    for (const HttpHeader& h : headers) {
        if (EqualsIgnoringCase(h.name, name)) return h.value;
    }
    return {};
}

std::string_view HttpRequest::LastHeader(std::string_view name) const {
    for (auto h = headers.rbegin(); h != headers.rend(); ++h) {
        if (EqualsIgnoringCase(h->name, name)) return h->value;
    }
    return {};
}

std::optional<std::string> HttpRequest::Query(std::string_view key) const {
    return RawQueryValue(target, key);
}

HttpResponse HttpResponse::Text(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::move(body);
    return r;
}

HttpResponse HttpResponse::Json(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.content_type = "application/json";
    r.body = std::move(body);
    return r;
}

// Replaces the first line of that name and keeps its stored spelling, so this method cannot add a
// second line of the same name.
void HttpResponse::SetHeader(std::string name, std::string value) {
    for (HttpHeader& h : headers) {
        if (EqualsIgnoringCase(h.name, name)) {
            h.value = std::move(value);
            return;
        }
    }
    headers.push_back({std::move(name), std::move(value)});
}

void HttpRouter::Add(HttpRoute route) {
    routes_.push_back(std::move(route));
}

// The pointer leads into routes_, so a later Add may invalidate it. status is written only when
// nothing is found.
const HttpRoute* HttpRouter::Find(std::string_view method, std::string_view path, int* status) const {
    const std::string_view as = method == "HEAD" ? std::string_view("GET") : method;
    bool path_known = false;
    // Exact routes win over prefixes; among prefixes the longest wins.
    const HttpRoute* best = nullptr;
    for (const HttpRoute& route : routes_) {
        if (!Matches(route, path)) continue;
        // Noted before the method is compared, so that a known path with another method gives 405
        // rather than 404.
        path_known = true;
        if (route.method != as) continue;
        // For "/a/b/c", the prefix "/a/b/" (5 characters) displaces "/a/" (3), and an exact route
        // displaces either. An exact match is never displaced, and between equals the route added
        // first stays.
        if (best == nullptr || (best->prefix && (!route.prefix || route.path.size() > best->path.size()))) {
            best = &route;
        }
    }
    if (best == nullptr && status != nullptr) *status = path_known ? 405 : 404;
    return best;
}

HttpResponse HttpRouter::Error(const HttpRequest& request, int status, std::string_view reason) const {
    if (error_page_) return error_page_(request, status, reason);
    return HttpResponse::Text(status, std::string(reason) + "\n");
}

}  // namespace orbisto::server
