// The HttpClient of the Linux desktop: libcurl, HTTP and HTTPS only, the
// server's certificate and host name verified against the system's
// certificate store, no redirect followed (the caller checks each address).
#pragma once

#include <memory>
#include <string>

#include "platform/http/http_client.h"

namespace brintle::platform {

// `userAgent` is sent with every request.
std::unique_ptr<HttpClient> makeCurlHttpClient(const std::string& userAgent);

}  // namespace brintle::platform
