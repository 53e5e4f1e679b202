// What the web port answers for a file, without a socket: the snapshot of web_root, content
// coding and validators, and the per-address shares of its connections.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "core/addressShare.h"
#include "network/web/httpCaching.h"
#include "network/web/staticFiles.h"
#include "support/tempDir.h"

namespace {

using boost::asio::ip::make_address;

// Per these cases, codings are compared without regard to case, and whole tokens only, so gzipped
// is not gzip. A q of zero, with any number of zero decimals, refuses a coding, and the parameter
// name may be Q. The wildcard covers codings that are not named, a named coding's own weight beats
// the wildcard in either direction, and spaces around names and parameters are ignored.
TEST(HttpCaching, AcceptEncodingTakesNamesWildcardsAndZeroWeights) {
    struct Case {
        const char* header;
        const char* coding;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"gzip, deflate, br", "br", true},
        {"gzip, deflate, br", "gzip", true},
        {"deflate", "gzip", false},
        {"", "gzip", false},
        {"GZIP", "gzip", true},
        {"gzip;q=0", "gzip", false},
        {"gzip; q=0.000", "gzip", false},
        {"gzip;q=0.001", "gzip", true},
        {"gzip;Q=1", "gzip", true},
        {"*", "br", true},
        {"*;q=0", "br", false},
        {"*, br;q=0", "br", false},  // the name is more specific than the wildcard
        {"br;q=0.5, *;q=0", "br", true},
        {"gzipped", "gzip", false},
        {" br ;q=1 ", "br", true},
    };
    // The header and coding are streamed so that a failure shows which case it was.
    for (const Case& c : cases) {
        EXPECT_EQ(httpCaching::accepts(c.header, c.coding), c.accepted)
            << '"' << c.header << "\" " << c.coding;
    }
}

// The header matches the quoted tag with or without the W/ prefix, anywhere in a comma-separated
// list, or through the wildcard. The tag itself is compared exactly, so a different case, a
// shorter tag or missing quotes do not match, and an empty header matches nothing.
TEST(HttpCaching, IfNoneMatchComparesTagsWeakly) {
    const std::string tag = "\"0a1b\"";
    struct Case {
        const char* header;
        bool matched;
    };
    const std::vector<Case> cases{
        {"\"0a1b\"", true}, {"W/\"0a1b\"", true}, {"\"ffff\", \"0a1b\"", true},
        {"*", true},        {"\"0a1\"", false},   {"0a1b", false},
        {"", false},        {"\"0A1B\"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(httpCaching::matches(c.header, tag), c.matched) << c.header;
    }
}

// Per these cases, a name is hashed only when its last path part ends in a hyphen, then eight
// uppercase letters or digits, then the extension. A hash-like directory name, seven characters,
// or lower case do not count.
TEST(StaticFilesNames, OnlyBundlerHashesMarkANameAsNeverChanging) {
    struct Case {
        const char* name;
        bool hashed;
    };
    const std::vector<Case> cases{
        {"app-2K54R3AU.js", true},
        {"js/proof-worker-LK4CDE6E.js", true},
        {"style-9CFEA880.css", true},
        {"index.html", false},
        {"app.js", false},
        {"app-2k54r3au.js", false},  // lower case: a word, not a hash
        {"app-2K54R3A.js", false},   // seven
        {"proof-worker.js", false},
        {"favicon.svg", false},
        {"dir-ABCDEFGH/app.js", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StaticFiles::hashedName(c.name), c.hashed) << c.name;
    }
}

// The snapshot holds each file once with its compressed forms, and never anything a request
// may not name or that lies outside the root.
TEST(StaticFilesSnapshot, HoldsFilesWithTheirFormsAndNothingElse) {
    // Builds a root that has a file with a smaller gzip form and a larger brotli form, a hashed
    // script, a .gz file with no base file, dot-named entries, and three symlinks. One link points
    // outside the root, one points to a file inside it, and one points to a directory that
    // contains the root.
    TempDir dir;
    std::filesystem::create_directories(dir.file("web/js"));
    std::filesystem::create_directories(dir.file("web/.git"));
    dir.write("web/index.html", std::string(1000, 'i'));
    dir.write("web/index.html.gz", "small gzip");
    dir.write("web/index.html.br", std::string(2000, 'b'));  // larger: of no use
    dir.write("web/js/app-2K54R3AU.js", "export {};\n");
    dir.write("web/lone.gz", "no file beside it");
    dir.write("web/.git/config", "hidden");
    dir.write("web/.env", "hidden");
    dir.write("outside.txt", "outside");
    std::filesystem::create_symlink(dir.file("outside.txt"), dir.file("web/link.txt"));
    std::filesystem::create_symlink(dir.file("web/index.html"), dir.file("web/inside.html"));
    std::filesystem::create_directory_symlink(dir.path(), dir.file("web/up"));

    std::vector<std::string> notes;
    // Nothing in this tree is expected to add to notes.
    auto files = StaticFiles::load(dir.file("web"), notes);
    ASSERT_TRUE(files->present());
    EXPECT_TRUE(notes.empty());

    // The target "/" resolves to index.html.
    auto index = files->find("/");
    ASSERT_NE(index.file, nullptr);
    EXPECT_EQ(index.file->plain.bytes, std::string(1000, 'i'));
    ASSERT_TRUE(index.file->gzip);
    EXPECT_EQ(index.file->gzip->bytes, "small gzip");
    // Each compressed form carries its own validator, distinct from the plain file's.
    EXPECT_NE(index.file->gzip->etag, index.file->plain.etag);
    // The 2000-byte brotli form is larger than the 1000-byte file, so it is not kept.
    EXPECT_FALSE(index.file->brotli);
    EXPECT_FALSE(index.file->immutable);
    EXPECT_EQ(index.file->contentType, "text/html; charset=utf-8");

    // The query string plays no part in the lookup, and the hashed name makes the file immutable.
    auto app = files->find("/js/app-2K54R3AU.js?v=1");
    ASSERT_NE(app.file, nullptr);
    EXPECT_TRUE(app.file->immutable);
    // lone.gz has no base file beside it, so it is served as a file of its own. inside.html is a
    // symlink that stays inside the root, so it is kept.
    EXPECT_NE(files->find("/lone.gz").file, nullptr);
    EXPECT_NE(files->find("/inside.html").file, nullptr);
    // A compressed form is reached only through its base file, never by its own name.
    EXPECT_EQ(files->find("/index.html.gz").file, nullptr) << "a form, not a file";

    // A link leading outside the root, whether direct or through the directory link, a missing
    // file and a directory all give the same notFound refusal.
    for (const char* target : {"/link.txt", "/up/outside.txt", "/missing.js", "/js"}) {
        auto found = files->find(target);
        EXPECT_EQ(found.file, nullptr) << target;
        EXPECT_EQ(found.refusal, StaticFiles::Refusal::notFound) << target;
    }
    // Dot-named paths are refused as badPath rather than notFound.
    EXPECT_EQ(files->find("/.env").refusal, StaticFiles::Refusal::badPath);
    EXPECT_EQ(files->find("/.git/config").refusal, StaticFiles::Refusal::badPath);
    EXPECT_EQ(files->files(), 4u);  // index.html, inside.html, the app, lone.gz
    // The total is 1000 for index.html plus 10 for its gzip form, 1000 more for inside.html, which
    // is counted on its own with no forms, 11 for the script and 17 for lone.gz. The dropped
    // brotli form is not counted.
    EXPECT_EQ(files->bytes(), 1000u + 10u + 1000u + 11u + 17u);

    // Both a missing directory and the filesystem root give a snapshot that is not present.
    EXPECT_FALSE(StaticFiles::load(dir.file("missing"), notes)->present());
    EXPECT_FALSE(StaticFiles::load("/", notes)->present());
}

TEST(StaticFilesSnapshot, AFileOverTheLimitIsRefusedAndTheRestServed) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("web"));
    // One byte over kMaxServedFileBytes is enough to be refused as tooLarge, while the rest of the
    // tree is still served. bytes then counts only the 5 bytes of small.js.
    dir.write("web/big.js", std::string(kMaxServedFileBytes + 1, 'x'));
    dir.write("web/small.js", "small");
    std::vector<std::string> notes;
    auto files = StaticFiles::load(dir.file("web"), notes);
    EXPECT_EQ(files->find("/big.js").refusal, StaticFiles::Refusal::tooLarge);
    EXPECT_NE(files->find("/small.js").file, nullptr);
    EXPECT_EQ(files->bytes(), 5u);
}

// One address fills its own share and no more; what it gives back is anyone's again.
TEST(AddressShareTest, OneAddressCannotTakeThePool) {
    // As the assertions show, the first argument bounds the whole pool, here 4 places, and the
    // second bounds each address, here 2.
    AddressShare pool(4, 2);
    AddressShare::Refusal why{};
    const auto crowd = make_address("192.0.2.1");
    auto a = pool.take(crowd, why);
    auto b = pool.take(crowd, why);
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(pool.take(crowd, why));
    EXPECT_EQ(why, AddressShare::Refusal::addressFull);
    // The same address over a dual-stack socket is not a second address.
    EXPECT_FALSE(pool.take(make_address("::ffff:192.0.2.1"), why));

    // With crowd holding 2, these two places fill the pool to 4, so a fifth address is refused
    // with poolFull rather than addressFull.
    auto c = pool.take(make_address("192.0.2.2"), why);
    auto d = pool.take(make_address("2001:db8::1"), why);
    EXPECT_TRUE(c && d);
    EXPECT_FALSE(pool.take(make_address("192.0.2.3"), why));
    EXPECT_EQ(why, AddressShare::Refusal::poolFull);

    // release gives a's place back, so used falls from 4 to 3.
    a->release();
    EXPECT_EQ(pool.used(), 3u);
    EXPECT_TRUE(pool.take(make_address("192.0.2.3"), why));  // a temporary: given back at once
    // Moving the Place out of b and then resetting b frees nothing: the place stays held by moved,
    // and used remains 3.
    AddressShare::Place moved = std::move(*b);
    b.reset();
    EXPECT_EQ(pool.used(), 3u);
    // crowd now holds only the moved place, so it gets exactly one more before it is refused
    // again.
    auto e = pool.take(crowd, why);
    EXPECT_TRUE(e);
    EXPECT_FALSE(pool.take(crowd, why));

    // Behind a proxy every connection has its address: only the total holds.
    AddressShare proxied(3, 2);
    // A per-address limit of 0 means no per-address limit: three takes from one address succeed,
    // and only the total of 3 refuses the fourth.
    proxied.setPerAddress(0);
    std::vector<AddressShare::Place> places;
    places.reserve(3);
    for (int i = 0; i < 3; ++i) places.push_back(std::move(*proxied.take(crowd, why)));
    EXPECT_FALSE(proxied.take(crowd, why));
    EXPECT_EQ(why, AddressShare::Refusal::poolFull);
}

}  // namespace
