// A listener of another account holds PostgreSQL's port before the server starts and asks every client for the
// password in clear (with-hostile-db-listener starts it before each test). The boot fails with a line that names
// the port and its holder, nothing of ours ever connects to the listener, and once the port is free the same
// boot succeeds on our own server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "postgres_fixture.h"

namespace ostrel::sidecars {
namespace {

using namespace testing;

// Asks the listener for what it received, which also ends it (and so frees the port).
nlohmann::json listener_report() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(54329);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return nullptr;
    }
    (void)::send(fd, "REPORT", 6, MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(count));
    ::close(fd);
    return nlohmann::json::parse(answer, nullptr, false);
}

std::string hex(std::string_view text) {
    std::string out;
    for (unsigned char c : text) out += fmt::format("{:02x}", c);
    return out;
}

TEST_F(PostgresIntegrationTest, AListenerOfAnotherAccountOnTheDatabasePortGetsNothingAndFailsTheBoot) {
    auto refused = bring_up();
    ASSERT_FALSE(refused) << "the boot went on with another program on the database port";
    const auto text = refused.error().full_text();
    EXPECT_NE(text.find("the embedded database's port 127.0.0.1:54329 is held by another program (account "),
              std::string::npos)
        << text;
    // The suite runs as the unprivileged account, and the listener as nobody: its process is not ours to read.
    EXPECT_NE(text.find("(account nobody (uid 65534))"), std::string::npos) << text;
    EXPECT_EQ(text.find("aside"), std::string::npos) << text;
    auto list = sidecar_health_snapshot(&slot).value();
    ASSERT_EQ(list.size(), 1u) << "hub-api is not started";

    const auto password = read_all(database_password_path(data));
    ASSERT_FALSE(password.empty());
    auto report = listener_report();
    ASSERT_TRUE(report.is_object()) << "the listener did not report";
    EXPECT_EQ(report["connections"], 0) << report.dump();
    EXPECT_EQ(report.dump().find(hex(password)), std::string::npos) << "the password reached the listener";

    // The port is free again: the same boot on our own server.
    ASSERT_TRUE(eventually([] { return listener_report().is_null(); }, 10s));
    auto brought_up = bring_up();
    ASSERT_TRUE(brought_up) << brought_up.error().full_text();
    EXPECT_EQ(psql(password).stdout_text, "1\n");
}

}  // namespace
}  // namespace ostrel::sidecars
