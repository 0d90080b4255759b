// The HTTP client against servers on the loopback interface.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/http_client.h"
#include "base/http_status.h"
#include "test_support/ports.h"
#include "test_support/scripted_http_server.h"
#include "test_support/temp_dir.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs an httplib server on 127.0.0.1 for the test's lifetime. A handler that must hang waits on `release()`,
// which the destructor calls, so no test waits out a sleep when it ends.
class LoopbackServer {
public:
    // By default a plain httplib::Server is built; the TLS test passes an SSLServer, and the same
    // routes are installed on either.
    explicit LoopbackServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : server_(std::move(server)) {
        server_->Get("/hello", [](const httplib::Request& request, httplib::Response& response) {
            response.set_header("X-Greeting", "hi there");
            // Echoing the User-Agent lets a test see which agent the client sent, e.g. "hello,
            // ostrel-test/1".
            response.set_content("hello, " + request.get_header_value("User-Agent"), "text/plain");
        });
        server_->Get("/missing", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
            response.set_content("no such thing", "text/plain");
        });
        server_->Get("/moved", [](const httplib::Request&, httplib::Response& response) {
            // The header set on the redirect itself lets a test check that it does not appear on
            // the answer reached after following it.
            response.set_redirect("/hello");
            response.set_header("X-Only-On-Redirect", "1");
        });
        server_->Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
            response.status = 201;
            // Replying 201 with "Content-Type|body" lets a test check both the header the client
            // sent and that the body arrived unchanged.
            response.set_content(request.get_header_value("Content-Type") + "|" + request.body, "text/plain");
        });
        server_->Get("/hang", [this](const httplib::Request&, httplib::Response& response) {
            std::unique_lock lock(mutex_);
            // Waits up to 30 s for release(); the predicate covers spurious wakeups and a release
            // that happened before the wait began.
            released_.wait_for(lock, 30s, [this] { return release_; });
            response.set_content("late", "text/plain");
        });
        // Binding before listening yields the port at once, so url() works without a fixed port
        // number.
        port_ = server_->bind_to_any_port("127.0.0.1");
        // listen_after_bind blocks, so it runs on its own thread; the constructor then polls
        // is_running so no request is sent before the server accepts.
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(1ms);
    }
    ~LoopbackServer() {
        // Releasing hanging handlers first lets a /hang request still in flight finish, so stop
        // and join do not wait out the 30 s.
        release();
        server_->stop();
        thread_.join();
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            // The flag is set under the mutex so a handler cannot miss it between checking the
            // predicate and starting to wait.
            release_ = true;
        }
        released_.notify_all();
    }
    std::string url(std::string_view scheme, std::string_view path) const {
        return fmt::format("{}://127.0.0.1:{}{}", scheme, port_, path);
    }
    std::string url(std::string_view path) const { return url("http", path); }

private:
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable released_;
    // Guarded by mutex_; it only ever goes from false to true.
    bool release_ = false;
};

TEST(HttpClient, ReturnsStatusBodyAndHeadersOfTheFinalAnswer) {
    LoopbackServer server;
    const HttpClient client(HttpClientOptions{.user_agent = "ostrel-test/1"});

    struct Case {
        std::string path;
        long status;
        std::string body;
    };
    // "/moved" expects the 200 and body of /hello, so redirects are followed and the result is the
    // last answer, not the 302.
    for (const Case& c : {Case{"/hello", 200, "hello, ostrel-test/1"}, Case{"/missing", 404, "no such thing"},
                          Case{"/moved", 200, "hello, ostrel-test/1"}}) {
        SCOPED_TRACE(c.path);
        const auto response = client.get(server.url(c.path));
        ASSERT_TRUE(response) << response.error().full_text();
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
    }

    // Headers: found without regard to case; a redirect's own headers do not leak into the final answer's.
    const auto moved = client.get(server.url("/moved"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->header("x-greeting"), "hi there");
    // nullopt here shows headers come from the final response only.
    EXPECT_EQ(moved->header("X-Only-On-Redirect"), std::nullopt);
    EXPECT_EQ(moved->header("Content-Type"), "text/plain");
}

TEST(HttpClient, PostsJsonBodies) {
    LoopbackServer server;
    const HttpClient client;
    const std::string body = R"({"code":"ABC-123","note":"caf\u00e9 \"quoted\""})";
    const auto response = client.post_json(server.url("/echo"), body);
    ASSERT_TRUE(response) << response.error().full_text();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "application/json|" + body);

    // A body larger than the point where libcurl would otherwise wait for "100 Continue".
    const std::string large = "[" + std::string(2 * 1024 * 1024, ' ') + "]";
    const auto large_response = client.post_json(server.url("/echo"), large);
    ASSERT_TRUE(large_response) << large_response.error().full_text();
    // The echoed length must equal the prefix plus the whole 2 MiB body, so no part of the upload
    // was lost.
    EXPECT_EQ(large_response->body.size(), std::string("application/json|").size() + large.size());
}

TEST(HttpClient, TimeOutEndsTheCallPromptly) {
    LoopbackServer server;
    // A 300 ms limit against a handler that would hang for up to 30 s.
    const HttpClient client(HttpClientOptions{.timeout = 300ms});
    const auto url = server.url("/hang");
    const auto started = std::chrono::steady_clock::now();
    const auto response = client.get(url);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(response);
    // The server would answer only after 30 s; well short of that means the client's own limit ended the call.
    EXPECT_LT(elapsed, 10s);
    // The plain text names only the stage and URL; the cause, "timed out", is further down the
    // chain and shows only in full_text.
    EXPECT_EQ(response.error().plain_text(), fmt::format("error sending request for url ({})", url));
    EXPECT_THAT(response.error().full_text(), HasSubstr("timed out"));
}

TEST(HttpClient, RefusedConnectionNamesTheUrlAndTheReason) {
    // unused_loopback_port gives a port with nothing listening, so the connection is refused
    // outright.
    const auto url = fmt::format("http://127.0.0.1:{}/api/health", test::unused_loopback_port());
    const auto response = HttpClient().get(url);
    ASSERT_FALSE(response);
    // The full text is exactly the sending prefix with the URL, then the system's reason, with no
    // other link in the chain.
    EXPECT_EQ(response.error().full_text(), fmt::format("error sending request for url ({}): Connection refused", url));
}

TEST(HttpClient, RefusesUrlsItCannotOrMustNotFetch) {
    const HttpClient client;
    for (const std::string& url : {std::string("not a url"), std::string("file:///etc/passwd"),
                                   std::string("ftp://127.0.0.1/"), std::string("http://127.0.0.1/\0x", 19)}) {
        SCOPED_TRACE(url);
        const auto response = client.get(url);
        ASSERT_FALSE(response);
        EXPECT_THAT(response.error().plain_text(), StartsWith("error sending request for url ("));
    }
}

TEST(HttpClient, IgnoresTheEnvironmentsProxyUnlessAsked) {
    LoopbackServer server;
    // A proxy that refuses every connection: a request that goes through it fails.
    const std::string dead_proxy = fmt::format("http://127.0.0.1:{}", test::unused_loopback_port());
    // Both the lower-case and upper-case variable names are set, and NO_PROXY is emptied, so
    // loopback addresses are not exempted from the proxy.
    const test::ScopedEnv http_proxy("http_proxy", dead_proxy);
    const test::ScopedEnv all_proxy("ALL_PROXY", dead_proxy);
    const test::ScopedEnv no_proxy("NO_PROXY", "");

    // A default client reaches the server directly despite the dead proxy in the environment.
    const auto direct = HttpClient().get(server.url("/hello"));
    ASSERT_TRUE(direct) << direct.error().full_text();
    EXPECT_EQ(direct->status, 200);

    const auto proxied = HttpClient(HttpClientOptions{.use_environment_proxy = true}).get(server.url("/hello"));
    // This must fail; if the proxy could be reached, the direct success above would not prove the
    // environment was ignored.
    EXPECT_FALSE(proxied) << "the environment's proxy was not used, so the first half proves nothing";
}

TEST(HttpClient, OneClientServesManyThreadsAtOnce) {
    LoopbackServer server;
    const HttpClient client(HttpClientOptions{.user_agent = "shared"});
    std::atomic<int> good = 0;
    std::vector<std::thread> threads;
    // Four at a time: httplib's listen backlog is 5, and a dropped connection attempt would only add a 1 s retry.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                const auto response = client.get(server.url("/hello"));
                // Only a 200 whose body echoes the shared agent counts, so 4 threads of 20
                // requests must give 80.
                if (response && response->status == 200 && response->body == "hello, shared") ++good;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 80);
}

// TLS is verified: a server whose certificate no trusted authority signed is refused, never read.
TEST(HttpClient, RefusesAnUntrustedCertificate) {
    const test::TempDir folder("ostrel-http-tls");
    const std::string cert = (folder.path() / "cert.pem").string();
    const std::string key = (folder.path() / "key.pem").string();
    const std::string make_cert = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout {} -out {} 2>/dev/null",
        key, cert);
    // Needs the openssl tool; a non-zero status means the certificate and key were not made.
    ASSERT_EQ(std::system(make_cert.c_str()), 0);
    {
        // The same routes are served over TLS using the generated key pair.
        LoopbackServer server(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()));
        const auto response = HttpClient().get(server.url("https", "/hello"));
        // The streamed message is built only if the assertion fails, that is when a response
        // exists, so dereferencing it there is valid.
        ASSERT_FALSE(response) << "an untrusted server was read: " << response->body;
        EXPECT_THAT(response.error().full_text(), HasSubstr("certificate"));
    }
}

// A failed request says whether the final answer's head had arrived: a redirect that leads nowhere, or a head
// that never comes, fails while sending; a body cut short, too slow or too long fails while it is read.
TEST(HttpClient, FailureStageTellsTheHeadFromTheBody) {
    test::ScriptedHttpServer server;
    // The whole answer is scripted with a 30 s delay, so within the 1 s timeout no head arrives
    // and the failure is Sending with status 0.
    server.on("/slow-head", {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 30s}});
    // The head with 202 comes first and the last two of the four body bytes carry a 30 s delay, so
    // the timeout ends the read after the status is known.
    server.on("/slow-body", {{"HTTP/1.1 202 Accepted\r\nContent-Length: 4\r\n\r\nok"}, {"ok", 30s}});
    // The head declares 40 bytes but only the 9 of "only part" are sent, so the body ends short.
    server.on("/cut-short", {{"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\nonly part"}});
    // The redirect leads to /slow-head, so the followed request fails before its head arrives:
    // Sending with status 0, not the 302.
    server.on("/redirect", test::ScriptedHttpServer::answer("HTTP/1.1 302 Found", "", "Location: /slow-head\r\n"));
    server.on("/long", test::ScriptedHttpServer::answer("HTTP/1.1 200 OK", std::string(100, 'x')));
    // A 64-byte limit makes the 100-byte /long body too long, while the 1 s timeout bounds the
    // slow cases.
    const HttpClient client({.timeout = 1s, .max_body_bytes = 64});

    struct Case {
        std::string path;
        HttpFailureStage stage;
        long status;
    };
    for (const auto& [path, stage, status] : std::vector<Case>{{"/slow-head", HttpFailureStage::Sending, 0},
                                                               {"/redirect", HttpFailureStage::Sending, 0},
                                                               {"/slow-body", HttpFailureStage::ReadingBody, 202},
                                                               {"/cut-short", HttpFailureStage::ReadingBody, 200},
                                                               {"/long", HttpFailureStage::ReadingBody, 200}}) {
        const auto response = client.get_detailed(server.base() + path);
        ASSERT_FALSE(response) << path;
        EXPECT_EQ(response.error().stage, stage) << path;
        // status is 0 while no head of the final answer had arrived, otherwise the status that
        // head carried.
        EXPECT_EQ(response.error().status, status) << path;
        const std::string prefix = stage == HttpFailureStage::Sending ? "error sending request for url ("
                                                                      : "error reading the response body from url (";
        // The prefix names the stage, then the exact URL requested in parentheses.
        EXPECT_THAT(response.error().error.full_text(), StartsWith(prefix + server.base() + path + ")")) << path;
    }
    const auto refused = client.get_detailed(fmt::format("http://127.0.0.1:{}/", test::unused_loopback_port()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().stage, HttpFailureStage::Sending);
    // Within the limit the body is read whole.
    const auto whole = HttpClient({.max_body_bytes = 100}).get(server.base() + "/long");
    ASSERT_TRUE(whole) << whole.error().full_text();
    EXPECT_EQ(whole->body.size(), 100U);
}

TEST(HttpStatus, NumberAndStandardPhrase) {
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_text(418), "418 I'm a teapot");
    EXPECT_EQ(status_text(511), "511 Network Authentication Required");
    EXPECT_EQ(status_text(100), "100 Continue");
    // Codes with no standard phrase, and ones outside the 100-599 range, all get the number
    // followed by "<unknown status code>".
    for (const long code : {0L, 99L, 299L, 306L, 420L, 599L, 1000L}) {
        EXPECT_EQ(status_text(code), fmt::format("{} <unknown status code>", code));
    }
}

}  // namespace
}  // namespace ostrel
