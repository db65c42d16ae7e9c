// The content server's base address and the addresses of its endpoints; includes the records.
#pragma once

#include "bootstrap/api/api_records.h"
#include "bootstrap/api/kesta_record.h"
#include "bootstrap/api/service_config.h"

#include <optional>
#include <string>
#include <string_view>

// BaseUrl() is an absolute http URL with an explicit port and a trailing "/"; it is fixed by its
// first use and never changes afterwards. Before that first use the composition root (the
// app's --server option) or a test may choose it with SetBaseUrl(). All functions are thread-safe.
//
// Query values put into endpoint addresses (a marker uid, a link, a target id) are percent-encoded
// (orbisto::text::PercentEncodeQueryValue), so a value from outside cannot add a parameter or break
// the request. A value made only of A-Z a-z 0-9 - . _ ~ appears unchanged.

namespace OrbistoAPI {

inline constexpr std::string_view kDefaultBaseUrl = "http://127.0.0.1:5050/";
inline constexpr int kDefaultPort = 5050;

// The base address; the first call fixes it for the rest of the run.
std::string BaseUrl();

// Checks and normalises a base address: scheme http (any letter case), a host (name, IPv4 or
// [IPv6]), an optional port (5050 is made explicit when none is given), an optional path, no
// user info, query or fragment; a "/" is appended when the path does not end in one.
// None when invalid; `error` then says why.
std::optional<std::string> NormalizeBaseUrl(std::string_view url, std::string* error = nullptr);

// Chooses the base address before its first use. False with `error` on an invalid address.
// Calling it after BaseUrl() was used is a programmer error: asserts in debug builds, otherwise
// logs an error and returns false, leaving the address unchanged.
bool SetBaseUrl(std::string_view url, std::string* error = nullptr);

// BaseUrl() + "api/get_marker_data.php?id=" + the encoded uid (an empty uid ends in "id=").
std::string MarkerDataUrl(std::string_view uid);
// BaseUrl() + "redirect.php?link=" + the encoded link.
std::string RedirectUrl(std::string_view link);
// host + "scan_num.php?id=" + the encoded id; `host` is the user-editable host, used as given.
std::string ScanNumUrl(std::string_view host, std::string_view id);

// Tests only: forgets the first use and restores the default, so one test binary can point the
// client at several servers in turn. Never called by the app.
void ResetBaseUrlForTests();

}  // namespace OrbistoAPI
