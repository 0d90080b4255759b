// hub-api as a process: first-run credentials, health, static files, input checks and stopping.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "secrets.h"
#include "support.h"

namespace hubtest {
namespace {

// Matches a line "<prefix> :<value>" at the start of the text or after a newline, and returns the
// value with its leading spaces removed. For example, "Username :  admin" with prefix "Username"
// gives "admin". It returns an empty string when no such line exists. The prefix is used as a
// regex fragment.
std::string credential(const std::string& text, const std::string& prefix) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex("(^|\n)" + prefix + " :([^\n]*)"))) return {};
    auto value = match[2].str();
    value.erase(0, value.find_first_not_of(' '));
    return value;
}

TEST(HubApi, WritesTheFirstRunCredentialsOnce) {
    ASSERT_TRUE(ostrel::hub::init_crypto());
    auto url = cluster().create_database("bootstrap_process");
    TempDir data("hub-data");
    auto log = data.path() / "hub.log";
    auto file = data.path() / "first-run-credentials.txt";
    // The same port serves both starts, so the first hub must have exited before the second one
    // binds it.
    int port = unused_loopback_port();
    std::string password;
    {
        Hub hub(hub_env(port, url, data.path(), "pairing-code-1"), log, port);
        ASSERT_TRUE(hub.wait_for_health(200)) << read_all(log);
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0) << read_all(log);
        // Only the permission bits are compared: owner read and write, nothing for group or
        // others.
        EXPECT_EQ(info.st_mode & 0777, 0600);
        auto text = read_all(file);
        EXPECT_EQ(credential(text, "Username"), "admin");
        password = credential(text, "Password");
        ASSERT_FALSE(password.empty()) << text;

        auto conn = connect(url);
        auto stored = conn.exec("SELECT password_hash FROM users WHERE username = 'admin' AND is_admin");
        ASSERT_TRUE(stored && stored->rows() == 1);
        // The stored value must be an argon2id hash, and it must verify against the password from
        // the file. This shows the file and the database describe the same account.
        EXPECT_TRUE(stored->value(0, 0).starts_with("$argon2id$"));
        EXPECT_TRUE(ostrel::hub::password_matches(stored->value(0, 0), password));
        // Exit status 0 after TERM means a clean stop. It also frees the port before the second
        // start.
        hub.process().signal(SIGTERM);
        EXPECT_EQ(hub.process().wait_for(15s), 0);
    }
    // A second start finds the administrator: no new account, and a file the user removed stays removed.
    fs::remove(file);
    {
        // The restart reuses the database, data directory and log, so the hub finds the existing
        // administrator.
        Hub hub(hub_env(port, url, data.path(), "pairing-code-1"), log, port);
        ASSERT_TRUE(hub.wait_for_health(200)) << read_all(log);
        EXPECT_FALSE(fs::exists(file));
        auto conn = connect(url);
        auto users = conn.exec("SELECT count(*) FROM users");
        ASSERT_TRUE(users);
        EXPECT_EQ(users->value(0, 0), "1");
    }
    // Both runs appended to the same log, so this check covers the output of both starts.
    auto logged = read_all(log);
    EXPECT_EQ(logged.find(password), std::string::npos) << "the password reached the log";
    EXPECT_EQ(logged.find("pairing-code-1"), std::string::npos) << "the pairing code reached the log";
}

TEST(HubApi, HealthFollowsTheDatabase) {
    // FreshHub creates the database, directory, log path and port, then starts the hub. The
    // structured binding only names its members.
    auto&& [url, data, log, port, hub] = FreshHub("health_follows", "code");
    ASSERT_TRUE(hub.wait_for_health(200)) << read_all(log);
    auto healthy = http_get(port, "/api/health");
    // OSTREL_HUB_VERSION is a string literal macro, spliced by concatenation into the expected
    // JSON text.
    EXPECT_EQ(healthy.body, R"({"ok":true,"service":"hub-api","version":")" OSTREL_HUB_VERSION R"("})");
    EXPECT_NE(healthy.head.find("Content-Type: application/json"), std::string::npos);

    // Stopping the shared cluster makes every connection the hub holds fail.
    cluster().stop();
    // A result answers the requests of the second after its check started, so the change shows within a second.
    bool noticed = hub.wait_for_health(503, 3s);
    auto down = http_get(port, "/api/health");
    cluster().start();
    EXPECT_TRUE(noticed);
    EXPECT_EQ(down.status, 503) << down.head;
    EXPECT_NE(down.body.find(R"("ok":false)"), std::string::npos) << down.body;
    // Back as soon as the database is: the broken pooled connections are replaced.
    EXPECT_TRUE(hub.wait_for_health(200, 10s)) << read_all(log);
}

TEST(HubApi, Answers503WhileTheDatabaseIsUnreachable) {
    TempDir data("hub-data");
    auto log = data.path() / "hub.log";
    int port = unused_loopback_port();
    // Nothing listens on this port.
    auto env = hub_env(port, "postgresql://postgres@127.0.0.1:" + std::to_string(unused_loopback_port()) + "/none",
                       data.path(), "code");
    Hub hub(env, log, port);
    ASSERT_TRUE(hub.wait_for_health(503)) << read_all(log);
    auto answer = http_get(port, "/api/health");
    EXPECT_NE(answer.body.find(R"("ok":false)"), std::string::npos);
    // /api/version needs no database and still answers 200. The regex requires exactly a non-empty
    // commit and a possibly empty branch.
    auto version = http_get(port, "/api/version");
    EXPECT_EQ(version.status, 200);
    EXPECT_TRUE(std::regex_search(version.body, std::regex(R"(^\{"commit":"[^"]+","branch":"[^"]*"\}$)")))
        << version.body;
    // Routes that need the database answer 503 while it is unreachable, rather than 400 or 401.
    auto register_early =
        http_post(port, "/api/nodes/register", R"({"pairing_code":"code","name":"n","type":"slave"})");
    EXPECT_EQ(register_early.status, 503);
    EXPECT_EQ(http_get(port, "/api/nodes").status, 503);
}

// One hub, database and static tree shared by every test in the suite, created once in
// SetUpTestSuite. TearDownTestSuite deletes the hub first, so its process is killed and reaped
// before the directories holding its log and files are removed.
class RunningHub : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        url_ = new std::string(cluster().create_database("running_hub"));
        data_ = new TempDir("hub-data");
        static_ = new TempDir("hub-static");
        auto web = static_->path() / "web";
        // The web folder is the served root. The sibling web-private folder can only be reached by
        // walking out through "..", or through the escape symlink that points into it.
        fs::create_directories(web / "sub");
        fs::create_directories(static_->path() / "web-private");
        std::ofstream(web / "index.html") << "<!doctype html><p>hub</p>";
        std::ofstream(web / "app.js") << "console.log(1)";
        std::ofstream(web / "sub" / "index.html") << "sub page";
        std::ofstream(static_->path() / "web-private" / "secret.txt") << "top secret";
        fs::create_symlink(static_->path() / "web-private" / "secret.txt", web / "escape");
        port_ = unused_loopback_port();
        auto env = hub_env(port_, *url_, data_->path(), "right-code");
        // Replaces the default static folder from hub_env with this test tree.
        env["KEELBAY_V2_STATIC_DIR"] = web.string();
        hub_ = new Hub(env, data_->path() / "hub.log", port_);
        ASSERT_TRUE(hub_->wait_for_health(200)) << read_all(data_->path() / "hub.log");
    }
    static void TearDownTestSuite() {
        delete hub_;
        delete static_;
        delete data_;
        delete url_;
    }

    static inline std::string* url_ = nullptr;
    static inline TempDir* data_ = nullptr;
    static inline TempDir* static_ = nullptr;
    static inline Hub* hub_ = nullptr;
    static inline int port_ = 0;
};

TEST_F(RunningHub, ServesTheStaticFolderAndNothingOutsideIt) {
    struct Case {
        std::string path;
        int status;
        std::string body;  // expected body, when the case checks it
    };
    // The query string is ignored when mapping "/" to index.html. The traversal cases cover a
    // plain "..", lowercase and uppercase percent-encoded dots (the latter starting inside sub),
    // an encoded slash, and a symlink leaving the root. All of them must be refused with 403.
    const Case cases[] = {
        {"/", 200, "<!doctype html><p>hub</p>"},
        {"/?monitor=1", 200, "<!doctype html><p>hub</p>"},
        {"/app.js", 200, "console.log(1)"},
        {"/sub/", 200, "sub page"},
        {"/missing.html", 404, ""},
        {"/../web-private/secret.txt", 403, ""},
        {"/%2e%2e/web-private/secret.txt", 403, ""},
        {"/sub/%2E%2E/%2E%2E/web-private/secret.txt", 403, ""},
        {"/..%2fweb-private%2fsecret.txt", 403, ""},
        {"/escape", 403, ""},
    };
    for (const auto& [path, status, body] : cases) {
        auto answer = http_get(port_, path);
        EXPECT_EQ(answer.status, status) << path;
        if (!body.empty()) {
            EXPECT_EQ(answer.body, body) << path;
        }
        // Whatever the status, the secret's content must never appear in any body.
        EXPECT_EQ(answer.body.find("top secret"), std::string::npos) << path;
    }
    EXPECT_NE(http_get(port_, "/app.js").head.find("Content-Type: text/javascript"), std::string::npos);
}

TEST_F(RunningHub, RefusesMalformedAndUnauthorisedRequests) {
    // A well-formed identifier that no registered node has, so only the missing or wrong token
    // decides the 401.
    const std::string checkin = "/api/nodes/00000000-0000-4000-8000-000000000000/checkin";
    struct Case {
        std::string path;
        std::string body;
        std::vector<std::string> headers;
        int status;
    };
    // "right-cod" is a prefix of the real code and must still be refused, so the code is compared
    // in full. The 100 KiB body must be rejected as too large before its JSON is examined. A
    // non-identifier node id gets 404 even with a token.
    const Case cases[] = {
        {"/api/nodes/register", "{not json", {}, 400},
        {"/api/nodes/register", R"({"pairing_code":"right-code","type":"slave"})", {}, 400},
        {"/api/nodes/register", R"({"pairing_code":"right-code","name":"n","type":"Bad Type"})", {}, 400},
        {"/api/nodes/register", R"({"pairing_code":"wrong-code","name":"n","type":"slave"})", {}, 401},
        {"/api/nodes/register", R"({"pairing_code":"right-cod","name":"n","type":"slave"})", {}, 401},
        {"/api/nodes/register", std::string(100 * 1024, ' '), {}, 413},
        {checkin, "", {}, 401},
        {checkin, "", {"Authorization: Basic abc"}, 401},
        {checkin, "", {"Authorization: Bearer " + std::string(64, 'a')}, 401},
        {"/api/nodes/not-a-node/checkin", "", {"Authorization: Bearer x"}, 404},
        {"/api/nope", "{}", {}, 404},
    };
    for (const auto& [path, body, headers, status] : cases) {
        auto answer = http_post(port_, path, body, headers);
        EXPECT_EQ(answer.status, status) << path << " " << body.substr(0, 80);
        // The 413 answer is not required to carry a JSON error body. All other refusals must carry
        // one.
        if (status != 413) {
            EXPECT_NE(answer.body.find("\"error\""), std::string::npos) << path << " -> " << answer.body;
        }
    }
    // None of the cases may have created a node, even partway through.
    auto conn = connect(*url_);
    auto nodes = conn.exec("SELECT count(*) FROM nodes");
    ASSERT_TRUE(nodes);
    EXPECT_EQ(nodes->value(0, 0), "0");
}

TEST_F(RunningHub, ACheckInNeedsTheTokenIssuedForThatNode) {
    auto registered =
        http_post(port_, "/api/nodes/register", R"({"pairing_code":"right-code","name":"a","type":"slave"})");
    ASSERT_EQ(registered.status, 201) << registered.body;
    auto other = http_post(port_, "/api/nodes/register", R"({"pairing_code":"right-code","name":"b","type":"slave"})");
    ASSERT_EQ(other.status, 201) << other.body;
    auto node = nlohmann::json::parse(registered.body);
    auto other_node = nlohmann::json::parse(other.body);
    auto path = "/api/nodes/" + node["node_id"].get<std::string>() + "/checkin";

    auto own = http_post(port_, path, R"({"status":{"load":1}})",
                         {"Authorization: Bearer " + node["node_token"].get<std::string>()});
    EXPECT_EQ(own.status, 200) << own.body;
    // Node b's valid token used on node a's path must be refused, so a token is bound to its own
    // node.
    auto foreign = http_post(port_, path, "", {"Authorization: Bearer " + other_node["node_token"].get<std::string>()});
    EXPECT_EQ(foreign.status, 401);
    // The status must be a JSON object, so an array is refused with 400. This refused request is
    // not counted as a check-in.
    auto bad_status =
        http_post(port_, path, R"({"status":[1]})", {"Authorization: Bearer " + node["node_token"].get<std::string>()});
    EXPECT_EQ(bad_status.status, 400);

    auto conn = connect(*url_);
    // Exactly one check-in is recorded, carrying load 1. The stored token_hash must equal
    // hash_token of the issued token, so the database never holds the token itself.
    auto row = conn.exec("SELECT token_hash, checkins, last_status->>'load' FROM nodes WHERE id = $1",
                         {node["node_id"].get<std::string>()});
    ASSERT_TRUE(row && row->rows() == 1);
    EXPECT_EQ(row->value(0, 0), ostrel::hub::hash_token(node["node_token"].get<std::string>()));
    EXPECT_EQ(row->value(0, 1), "1");
    EXPECT_EQ(row->value(0, 2), "1");
}

TEST_F(RunningHub, ListsTheRegisteredNodesByNameWithoutTheirSecrets) {
    std::vector<std::string> tokens;
    // The markup in the second name checks that names are stored and listed exactly as given.
    for (const auto* name : {"zeta-listed", "<b>alpha-listed</b>"}) {
        auto registered =
            http_post(port_, "/api/nodes/register",
                      nlohmann::json{{"pairing_code", "right-code"}, {"name", name}, {"type", "slave"}}.dump());
        ASSERT_EQ(registered.status, 201) << registered.body;
        tokens.push_back(nlohmann::json::parse(registered.body)["node_token"].get<std::string>());
        auto id = nlohmann::json::parse(registered.body)["node_id"].get<std::string>();
        if (std::string(name) == "zeta-listed") {
            // Only zeta checks in. Its status holds a value that must not leak into the list, and
            // the other node keeps a null last_seen_at.
            auto checked_in = http_post(port_, "/api/nodes/" + id + "/checkin", R"({"status":{"secret":"s3"}})",
                                        {"Authorization: Bearer " + tokens.back()});
            ASSERT_EQ(checked_in.status, 200) << checked_in.body;
        }
    }
    auto listed = http_get(port_, "/api/nodes");
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_NE(listed.head.find("Content-Type: application/json"), std::string::npos);
    auto body = nlohmann::json::parse(listed.body);
    std::vector<std::string> names;
    for (const auto& node : body["nodes"]) {
        names.push_back(node["name"].get<std::string>());
        std::vector<std::string> keys;
        for (const auto& [key, value] : node.items()) keys.push_back(key);
        // nlohmann::json objects keep their keys sorted, so this compares the exact key set: no
        // token, hash, id or status.
        EXPECT_EQ(keys, (std::vector<std::string>{"last_seen_at", "name", "registered_at", "type"}));
        // Registration time is UTC to the second, with a trailing Z.
        EXPECT_TRUE(std::regex_match(node["registered_at"].get<std::string>(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
        if (node["name"] == "zeta-listed") {
            EXPECT_TRUE(node["last_seen_at"].is_string());
        } else if (node["name"] == "<b>alpha-listed</b>") {
            EXPECT_TRUE(node["last_seen_at"].is_null());
        }
    }
    // The shared fixture's list also holds nodes from other tests, such as "a" and "b", so
    // membership is checked with find. Sorting still applies: "<b>alpha-listed</b>" comes before
    // "zeta-listed" because '<' sorts below 'z'.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_NE(std::find(names.begin(), names.end(), "<b>alpha-listed</b>"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "zeta-listed"), names.end());
    for (const auto& token : tokens) EXPECT_EQ(listed.body.find(token), std::string::npos);
    EXPECT_EQ(listed.body.find("s3"), std::string::npos);
    // The list route accepts only GET, so a POST gets 405.
    EXPECT_EQ(http_post(port_, "/api/nodes", "{}").status, 405);
}

TEST(HubApi, StopsWithinTheGracePeriodWhileConnectionsStayOpen) {
    auto&& [url, data, log, port, hub] = FreshHub("stop_under_load", "code");
    ASSERT_TRUE(hub.wait_for_health(200)) << read_all(log);

    std::vector<int> held;
    // Idle connections and one request cut short test that the hub does not wait for clients
    // before stopping.
    for (int i = 0; i < 4; ++i) held.push_back(open_connection(port));  // idle, never a byte sent
    int partial = open_connection(port);                                // half a request, the rest never comes
    std::string head = "POST /api/nodes/register HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{";
    ASSERT_GT(::send(partial, head.data(), head.size(), MSG_NOSIGNAL), 0);
    held.push_back(partial);
    // A keep-alive connection that has received its answer and stays open.
    int kept_alive = open_connection(port);  // a finished request on a keep-alive connection
    std::string request = "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_GT(::send(kept_alive, request.data(), request.size(), MSG_NOSIGNAL), 0);
    held.push_back(kept_alive);
    // Gives the hub time to accept and read all six connections before TERM arrives.
    std::this_thread::sleep_for(200ms);

    auto sent = std::chrono::steady_clock::now();
    hub.process().signal(SIGTERM);
    // The 20 s wait separates a hang from a slow stop. The real limit is the 15 s checked below.
    auto status = hub.process().wait_for(20s);
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    // The held sockets are closed only after the measurement, so they stay open for the whole
    // stop.
    for (int fd : held) ::close(fd);
    ASSERT_TRUE(status) << "hub-api still running 20 s after TERM";
    EXPECT_LT(took, 15.0);
    RecordProperty("stop_seconds", std::to_string(took));
    std::printf("hub-api stopped %.2f s after TERM with %zu connections open\n", took, held.size());
}

}  // namespace
}  // namespace hubtest
