/*
 * Unit tests of the hub's HTTP/1.x request reading. parse_request_head turns a complete head into
 * either an HttpRequest or a HeadError that carries the status to answer. scan_head and
 * find_head_end find where a head ends in a buffer that grows as bytes arrive, and
 * decode_request_path percent-decodes a slice of a path. ChunkedDecoder rebuilds a chunked body
 * that is fed to it in pieces. Most tests are tables of cases run through the same assertions, and
 * each failure message names the input and, where one exists, the parser's reason.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "chunked_body.h"
#include "http_request.h"

namespace ostrel::hub {
namespace {

// The blank line that closes a head: each case line already ends in CRLF, so the result ends in
// CRLF CRLF, as a complete head does.
std::string head_of(const std::string& lines) {
    return lines + "\r\n";
}

// The target keeps its escape and query, while path is decoded (%61 becomes 'a') and cut at '?'.
// The Content-Length value "  12 ", padded with spaces, still reads as 12, and header() finds
// "Authorization" under any case.
TEST(RequestHead, ReadsMethodPathHeadersAndFraming) {
    auto parsed =
        parse_request_head(head_of("POST /api/nodes/%61b/checkin?x=1 HTTP/1.1\r\nHost: hub\r\ncontent-length:  12 "
                                   "\r\nAuthorization: Bearer t\r\n"));
    auto* request = std::get_if<HttpRequest>(&parsed);
    // When request is null the variant holds a HeadError, so the std::get in the message cannot
    // throw.
    ASSERT_NE(request, nullptr) << std::get<HeadError>(parsed).reason;
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->target, "/api/nodes/%61b/checkin?x=1");
    EXPECT_EQ(request->path, "/api/nodes/ab/checkin");
    EXPECT_EQ(request->framing, HttpRequest::Framing::Length);
    EXPECT_EQ(request->content_length, 12U);
    EXPECT_EQ(request->header("AUTHORIZATION").value_or(""), "Bearer t");
    EXPECT_TRUE(request->keep_alive);
}

TEST(RequestHead, KeepAliveFollowsTheVersionAndConnectionHeader) {
    struct Case {
        std::string head;
        bool keep_alive;
    };
    // HTTP/1.1 keeps the connection unless a Connection token is "close", in any case and anywhere
    // in a list; HTTP/1.0 closes it unless Connection says keep-alive.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n", true},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n", false},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: upgrade, close\r\n", false},
        {"GET / HTTP/1.0\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n", true},
        // A later minor version is read as 1.1, the highest one served.
        {"GET / HTTP/1.2\r\nHost: h\r\n", true},
        {"GET / HTTP/1.9\r\nHost: h\r\nConnection: close\r\n", false},
    };
    for (const auto& [head, keep_alive] : cases) {
        auto parsed = parse_request_head(head_of(head));
        ASSERT_TRUE(std::holds_alternative<HttpRequest>(parsed))
            << head << " -> " << std::get<HeadError>(parsed).reason;
        EXPECT_EQ(std::get<HttpRequest>(parsed).keep_alive, keep_alive) << head;
        // Expects minor version 0 only for heads that say HTTP/1.0; the 1.2 and 1.9 cases expect
        // 1, because later minors are read as 1.1.
        EXPECT_EQ(std::get<HttpRequest>(parsed).minor_version, head.find("HTTP/1.0") == std::string::npos ? 1 : 0)
            << head;
    }
}

// Heads whose framing could be read two ways, or that are malformed, are refused with the status to answer.
TEST(RequestHead, RefusesAmbiguousAndMalformedHeads) {
    // Host plus 100 filler lines. The case below expects 431, so the default limits of
    // parse_request_head refuse this many headers.
    std::string many_headers = "GET / HTTP/1.1\r\nHost: h\r\n";
    for (int i = 0; i < 100; ++i) many_headers += "X-Filler-" + std::to_string(i) + ": 1\r\n";
    struct Case {
        std::string head;
        int status;
    };
    // Statuses by kind: 400 for ambiguous or malformed heads, 501 for a transfer coding other than
    // chunked alone, 431 for too many headers, and 505 for another major version or a two-digit
    // minor ("1.10").
    const Case cases[] = {
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 5\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 7\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n", 501},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1x\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\nno colon here\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\n folded: value\r\n", 400},
        {"GET / HTTP/1.1\r\nHost : h\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\nX: a\nY: b\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\nX: a\x01z\r\n", 400},
        {many_headers, 431},
        {"GET / HTTP/2.0\r\n", 505},
        {"GET / HTTP/3.0\r\nHost: h\r\n", 505},
        {"GET / HTTP/0.9\r\n", 505},
        {"GET / HTTP/1.10\r\nHost: h\r\n", 505},
        {"GET / HTTP/1.2\r\n", 400},  // read as 1.1, so Host is required
        // A fragment never goes out in a request, in any form of the target.
        {"GET /#top HTTP/1.1\r\nHost: h\r\n", 400},
        {"GET /index.html?a=1#top HTTP/1.1\r\nHost: h\r\n", 400},
        {"GET /api/health# HTTP/1.1\r\nHost: h\r\n", 400},
        {"GET http://hub/a#b HTTP/1.1\r\nHost: hub\r\n", 400},
        {"GET http://hub#b HTTP/1.1\r\nHost: hub\r\n", 400},
        {"GET / FTP/1.1\r\n", 400},
        // Absolute forms other than an http URL, and the forms this server does not serve.
        {"GET ftp://hub/ HTTP/1.1\r\nHost: h\r\n", 400},
        {"GET http://user@hub/ HTTP/1.1\r\nHost: h\r\n", 400},
        {"GET http:///x HTTP/1.1\r\nHost: h\r\n", 400},
        {"GET http://hub?x HTTP/1.1\r\nHost: h\r\n", 400},
        {"GET hub/x HTTP/1.1\r\nHost: h\r\n", 400},
        {"OPTIONS * HTTP/1.1\r\nHost: h\r\n", 400},
        // Host: one, valid, and required in HTTP/1.1.
        {"GET / HTTP/1.1\r\n", 400},
        {"GET http://hub/ HTTP/1.1\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\nHost: h\r\n", 400},
        {"GET / HTTP/1.0\r\nHost: h\r\nhost: other\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a b\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a/b\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: user@h\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h:80x\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h:80:80\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: [::1\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: [::1]x\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h%zz\r\n", 400},
        // A chunked body has no meaning in HTTP/1.0.
        {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n", 400},
        {"GET /a b HTTP/1.1\r\nHost: h\r\n", 400},
        {"GET /%zz HTTP/1.1\r\nHost: h\r\n", 400},
        {"GET /%4 HTTP/1.1\r\nHost: h\r\n", 400},
        {"G(T / HTTP/1.1\r\nHost: h\r\n", 400},
    };
    for (const auto& [head, status] : cases) {
        auto parsed = parse_request_head(head_of(head));
        auto* error = std::get_if<HeadError>(&parsed);
        ASSERT_NE(error, nullptr) << head;
        EXPECT_EQ(error->status, status) << head << " -> " << error->reason;
    }
}

// An absolute-form target is reduced to path and query. Scheme and host match in any case, an
// empty path becomes "/", and the Host header need not match the URL's authority ("other").
TEST(RequestHead, AcceptsTheAbsoluteFormAndEveryValidHost) {
    struct Case {
        std::string head;
        std::string target;
        std::string path;
    };
    const Case cases[] = {
        {"GET http://hub:8000/api/health?x=1 HTTP/1.1\r\nHost: hub:8000\r\n", "/api/health?x=1", "/api/health"},
        {"GET HTTP://Hub/a%20b HTTP/1.1\r\nHost: other\r\n", "/a%20b", "/a b"},
        {"GET https://hub HTTP/1.1\r\nHost: hub\r\n", "/", "/"},
        {"GET http://[::1]:80/x HTTP/1.1\r\nHost: [::1]:80\r\n", "/x", "/x"},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n", "/", "/"},
        {"GET / HTTP/1.1\r\nHost: office-mac.local\r\n", "/", "/"},
        {"GET / HTTP/1.1\r\nHost: xn--bcher-kva.example\r\n", "/", "/"},
        {"GET / HTTP/1.1\r\nHost: h%41~_\r\n", "/", "/"},
        {"GET / HTTP/1.1\r\nHost: [v1.x]\r\n", "/", "/"},
        {"GET / HTTP/1.1\r\nHost:\r\n", "/", "/"},  // empty: a target without an authority
        {"GET / HTTP/1.0\r\n", "/", "/"},           // HTTP/1.0 does not need one
    };
    for (const auto& [head, target, path] : cases) {
        auto parsed = parse_request_head(head_of(head));
        auto* request = std::get_if<HttpRequest>(&parsed);
        ASSERT_NE(request, nullptr) << head << " -> " << std::get<HeadError>(parsed).reason;
        EXPECT_EQ(request->target, target) << head;
        EXPECT_EQ(request->path, path) << head;
    }
}

// A percent escape cut short at the end of the path is broken, even when the bytes that follow the path in
// memory would complete it.
TEST(RequestPath, NeverReadsPastItsEnd) {
    // substr keeps the same bytes, so a cut can end inside an escape while the bytes needed to
    // complete it still follow in memory. With length 4, "/a%4" fails even though '1' follows it;
    // with length 8, "/a%41/b%" fails; with length 12 the text decodes to "/aA/bA42", since only
    // %41 is an escape.
    const std::string memory = "/a%41/b%4142";
    struct Case {
        std::size_t length;
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        {12, "/aA/bA42"},  {6, "/aA/"},       {5, "/aA"},        {4, std::nullopt},
        {3, std::nullopt}, {9, std::nullopt}, {8, std::nullopt},
    };
    for (const auto& [length, decoded] : cases) {
        EXPECT_EQ(decode_request_path(std::string_view(memory).substr(0, length)), decoded) << length;
    }
}

TEST(RequestHead, RefusesAHeadOverItsSizeLimit) {
    // The head carries only two headers, far under max_headers, but it runs well past 64 bytes, so
    // the byte limit alone leads to the 431.
    HeadLimits limits{.max_head_bytes = 64, .max_headers = 64};
    auto parsed =
        parse_request_head(head_of("GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(64, 'a') + "\r\n"), limits);
    ASSERT_TRUE(std::holds_alternative<HeadError>(parsed));
    EXPECT_EQ(std::get<HeadError>(parsed).status, 431);
}

TEST(RequestHead, FindsTheEndOfAHead) {
    // find_head_end returns an empty optional while no blank line has arrived.
    EXPECT_FALSE(find_head_end("GET / HTTP/1.1\r\nHost: h\r\n"));
    // The request line (14 bytes plus CRLF) and the blank line's CRLF come to 18 bytes, so the
    // head ends at offset 18, where "body" starts.
    EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\n\r\nbody").value_or(0), 18U);
}

// Lines end in CRLF: a bare LF or CR is seen as soon as it arrives, not after a time-out waiting for a blank line
// that never comes.
TEST(RequestHead, ScansForBareLineEndsAsTheHeadArrives) {
    using Kind = HeadScan::Kind;
    struct Case {
        std::string buffer;
        Kind kind;
        std::size_t end;
    };
    // The Complete case ends at 27: 16 bytes of request line plus 9 of "Host: h\r\n" plus the 2 of
    // the blank line. The bare LFs after that offset lie in the body and are not reported. A
    // trailing CR is Incomplete because an LF may still follow it. Cases that are not Complete
    // expect end 0.
    const Case cases[] = {
        {"GET / HTTP/1.1\nHost: h\n\n", Kind::BareLineEnd, 0},
        {"GET / HTTP/1.1\r\nHost: h\n", Kind::BareLineEnd, 0},
        {"GET / HTTP/1.1\rHost: h\r\n\r\n", Kind::BareLineEnd, 0},
        {"\n", Kind::BareLineEnd, 0},
        {"GET / HTTP/1.1\r\nHost: h\r", Kind::Incomplete, 0},
        {"GET / HTTP/1.1\r\nHost: h\r\n\r", Kind::Incomplete, 0},
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\nbody\n\n", Kind::Complete, 27},
    };
    for (const auto& [buffer, kind, end] : cases) {
        // Whole, and as it would arrive a byte at a time (each scan picking up where the last left off).
        auto whole = scan_head(buffer);
        EXPECT_EQ(whole.kind, kind) << buffer;
        EXPECT_EQ(whole.end, end) << buffer;
        HeadScan piecewise;
        for (std::size_t length = 1; length <= buffer.size(); ++length) {
            // The second argument is where scanning resumes: length - 1 leaves only the newest
            // byte unscanned. The loop stops at the first result that is not Incomplete, so bytes
            // that arrive later cannot change the verdict.
            piecewise = scan_head(std::string_view(buffer).substr(0, length), length - 1);
            if (piecewise.kind != Kind::Incomplete) break;
        }
        EXPECT_EQ(piecewise.kind, kind) << buffer;
        EXPECT_EQ(piecewise.end, end) << buffer;
    }
}

// Feeds `input` to a decoder in pieces of `step` bytes, as a socket might deliver it.
ChunkedDecoder::State decode(ChunkedDecoder& decoder, std::string_view input, std::size_t step,
                             std::size_t& left_over) {
    // pending holds the bytes that the decoder has not consumed yet; each piece is appended to
    // what was left over.
    std::string pending;
    auto state = ChunkedDecoder::State::NeedMore;
    for (std::size_t at = 0; at < input.size() && state == ChunkedDecoder::State::NeedMore; at += step) {
        pending += input.substr(at, step);
        std::size_t used = 0;
        // feed reports in `used` how many bytes it consumed. Only those are erased, so a size line
        // that is split across pieces is fed again whole once more of it arrives.
        state = decoder.feed(pending, used);
        pending.erase(0, used);
    }
    // Feeding stops as soon as the state leaves NeedMore. With small steps, the bytes after the
    // body may never have been appended, so left_over counts only what was fed but not consumed.
    left_over = pending.size();
    return state;
}

TEST(ChunkedBody, DecodesWhateverThePiecesAndKeepsTheNextRequest) {
    // Sizes are hex: 4 "Wiki", 5 "pedia", and E = 14 for " in\r\n\r\nchunks." (3 + 2 + 2 + 7). The
    // CRLFs inside that chunk are data. The trailer and blank line follow, then the 5 bytes "GET
    // /".
    const std::string input =
        "4;ext=1\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: x\r\n\r\nGET /";
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, input.size()}) {
        ChunkedDecoder decoder(1024);
        std::size_t left_over = 0;
        EXPECT_EQ(decode(decoder, input, step, left_over), ChunkedDecoder::State::Done) << step;
        EXPECT_EQ(decoder.body(), "Wikipedia in\r\n\r\nchunks.") << step;
        // Only with a single whole piece has all of the input been fed, so only then must exactly
        // "GET /" remain unconsumed.
        if (step == input.size()) {
            EXPECT_EQ(left_over, 5U);  // "GET /" belongs to the next request
        }
    }
}

TEST(ChunkedBody, AcceptsChunkExtensionsInTheirGrammar) {
    // Valid extension forms: whitespace around ';' and '=', several parameters, a quoted value
    // with an escaped quote, an empty quoted value, and a size with a leading zero.
    for (const std::string size_line :
         {"2;a", "2 ;a", "2\t; a = b", "2;a=b;c", "2;a=\"q \\\" x\"", "2;a=\"\";b", "02", "2;a=b ;c=d"}) {
        ChunkedDecoder decoder(16);
        std::size_t left_over = 0;
        EXPECT_EQ(decode(decoder, size_line + "\r\nab\r\n0\r\nX-T: 1\r\n\r\n", 1, left_over),
                  ChunkedDecoder::State::Done)
            << size_line;
        EXPECT_EQ(decoder.body(), "ab") << size_line;
    }
}

TEST(ChunkedBody, RefusesTooLargeAtTheSizeLineAndMalformedFraming) {
    struct Case {
        std::string input;
        ChunkedDecoder::State state;
    };
    // "8\r\n12345678\r\n9\r\n": 8 + 9 = 17 passes the limit of 16, so the second size line is
    // refused. Fifteen F's can be read as a size but pass the limit (TooLarge); seventeen F's are
    // expected to be Malformed, like a size line of 2000 zeros with no end, and like trailers of
    // about 10 KB.
    const Case cases[] = {
        // The second chunk would pass the limit: refused on its size line, before its data arrives.
        {"8\r\n12345678\r\n9\r\n", ChunkedDecoder::State::TooLarge},
        {"FFFFFFFFFFFFFFF\r\n", ChunkedDecoder::State::TooLarge},
        {"FFFFFFFFFFFFFFFFF\r\n", ChunkedDecoder::State::Malformed},
        {"zz\r\n", ChunkedDecoder::State::Malformed},
        {"\r\n", ChunkedDecoder::State::Malformed},
        {"3\r\nabcX\r\n", ChunkedDecoder::State::Malformed},
        {"3\nabc\r\n", ChunkedDecoder::State::Malformed},
        {std::string(2000, '0'), ChunkedDecoder::State::Malformed},
        // Size lines that another reader could take for something else.
        {"2 2\r\nab\r\n", ChunkedDecoder::State::Malformed},
        {"2 junk\r\nab\r\n", ChunkedDecoder::State::Malformed},
        {"2 \r\nab\r\n", ChunkedDecoder::State::Malformed},
        {std::string("2;\0\r\nab\r\n", 8), ChunkedDecoder::State::Malformed},
        {"2;\r\nab\r\n", ChunkedDecoder::State::Malformed},
        {"2;a=\r\nab\r\n", ChunkedDecoder::State::Malformed},
        {"2;a=\"x\r\nab\r\n", ChunkedDecoder::State::Malformed},
        {"2;a \r\nab\r\n", ChunkedDecoder::State::Malformed},
        {"0x2\r\nab\r\n", ChunkedDecoder::State::Malformed},
        {"+2\r\nab\r\n", ChunkedDecoder::State::Malformed},
        // Trailers: header lines only, and no more of them than the limit.
        {"0\r\nno colon\r\n\r\n", ChunkedDecoder::State::Malformed},
        {"0\r\n folded: x\r\n\r\n", ChunkedDecoder::State::Malformed},
        {"0\r\n" +
             [] {
                 std::string lines;
                 for (int i = 0; i < 10; ++i) lines += "X-Filler: " + std::string(1000, 'a') + "\r\n";
                 return lines;
             }(),
         ChunkedDecoder::State::Malformed},
    };
    // Each case is fed a byte at a time, and even a refused body must never have grown past the
    // limit of 16 bytes.
    for (const auto& [input, state] : cases) {
        ChunkedDecoder decoder(16);
        std::size_t left_over = 0;
        EXPECT_EQ(decode(decoder, input, 1, left_over), state) << input.substr(0, 40);
        EXPECT_LE(decoder.body().size(), 16U);
    }
}

}  // namespace
}  // namespace ostrel::hub
