// The marker pack over HTTP: the current file with its ETag, 304 for a copy the client has, byte ranges.
#pragma once

#include "server/http/http_types.h"
#include "server/service/marker_pack_builder.h"

// Thread guarantees: as MarkerPackBuilder; may run on the worker pool (a build can take a while).
namespace orbisto::server {

// GET (and HEAD): 200 with the whole pack, 206 for one range, 304 when If-None-Match names the current
// ETag, 416 for a range outside it. If-Range with another ETag sends the whole file, so a client resuming
// an older version never gets a mix of two.
HttpResponse ServeMarkerPack(MarkerPackBuilder& builder, const HttpRequest& request);

}  // namespace orbisto::server
