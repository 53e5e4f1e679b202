#pragma once
// The parts of HTTP a static file's answer depends on, without I/O: which content coding a
// request accepts (Accept-Encoding, with q-values) and whether the copy it holds is current
// (If-None-Match).

#include <string_view>

namespace httpCaching {

// True when `acceptEncoding` allows `coding` ("gzip", "br"): named, or by "*", with a
// q-value above zero. An absent header allows none.
bool accepts(std::string_view acceptEncoding, std::string_view coding);

// True when `ifNoneMatch` ("*" or a list of entity tags, weak or strong) names `etag`
// (quoted, strong), compared weakly as RFC 9110 has it for If-None-Match.
bool matches(std::string_view ifNoneMatch, std::string_view etag);

}  // namespace httpCaching
