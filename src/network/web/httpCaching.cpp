/*
 * Parses two request headers over string_views without allocating. accepts splits Accept-Encoding
 * at commas, reads each entry's name, and checks its q parameter through zeroWeight; an entry
 * naming the coding outranks "*". matches splits If-None-Match at commas and compares each tag,
 * minus any "W/" prefix, to the ETag byte for byte. trim and sameToken are the shared helpers, and
 * neither function keeps state between calls.
 */
#include "network/web/httpCaching.h"

#include <algorithm>
#include <cctype>

namespace httpCaching {
namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool sameToken(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A q-value's weight is zero only when it is written as zero: "0", "0.", "0.0", "0.000".
bool zeroWeight(std::string_view parameters) {
    while (!parameters.empty()) {
        const std::size_t end = parameters.find(';');
        std::string_view parameter = trim(parameters.substr(0, end));
        parameters.remove_prefix(end == std::string_view::npos ? parameters.size() : end + 1);
        if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q')) continue;
        std::string_view value = trim(parameter.substr(1));
        if (value.empty() || value.front() != '=') continue;
        value = trim(value.substr(1));
        if (value.empty() || value.front() != '0') return false;
        // Past the leading '0', only zeros and dots may follow, so "0.000" weighs zero and "0.5"
        // does not; the first q parameter decides and later ones are never read.
        return value.find_first_not_of("0.", 1) == std::string_view::npos;
    }
    return false;
}

}  // namespace

bool accepts(std::string_view acceptEncoding, std::string_view coding) {
    // The most specific entry decides: the coding by name, else "*".
    int named = -1;
    int any = -1;
    while (!acceptEncoding.empty()) {
        const std::size_t end = acceptEncoding.find(',');
        std::string_view entry = acceptEncoding.substr(0, end);
        acceptEncoding.remove_prefix(end == std::string_view::npos ? acceptEncoding.size()
                                                                   : end + 1);
        const std::size_t semicolon = entry.find(';');
        const std::string_view name = trim(entry.substr(0, semicolon));
        const bool allowed =
            semicolon == std::string_view::npos || !zeroWeight(entry.substr(semicolon + 1));
        // max means a repeated name is allowed if any of its entries allows it: "gzip;q=0, gzip"
        // gives named = 1.
        if (sameToken(name, coding)) named = std::max(named, allowed ? 1 : 0);
        if (name == "*") any = std::max(any, allowed ? 1 : 0);
    }
    // "gzip;q=0, *" asked for gzip leaves named = 0 and any = 1, so the answer is false: the named
    // entry wins over the wildcard. An empty header leaves both at -1 and allows nothing.
    return named >= 0 ? named == 1 : any == 1;
}

bool matches(std::string_view ifNoneMatch, std::string_view etag) {
    // A lone "*" matches whatever ETag the file has.
    if (trim(ifNoneMatch) == "*") return true;
    while (!ifNoneMatch.empty()) {
        const std::size_t end = ifNoneMatch.find(',');
        std::string_view tag = trim(ifNoneMatch.substr(0, end));
        ifNoneMatch.remove_prefix(end == std::string_view::npos ? ifNoneMatch.size() : end + 1);
        // A weak tag W/"x" is compared as "x", so a weak validator still earns a 304.
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        // Empty entries, from ",," or a trailing comma, are skipped rather than matching an empty
        // ETag.
        if (!tag.empty() && tag == etag) return true;
    }
    return false;
}

}  // namespace httpCaching
