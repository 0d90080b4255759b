// Who listens on a port, read from /proc with real sockets: our own listener, a listener of another process of
// ours, of a process we did not ask about, and of another account (as seen by root and by an unprivileged
// account); IPv4 and IPv6; and the socket table lines themselves.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "framework/linux/proc_port_owners.h"

namespace ostrel::framework::linux_proc {
namespace {

// This is the account id the other-account child switches to; its name is looked up with getpwuid
// rather than assumed.
constexpr uid_t kNobody = 65534;

// Root of the system itself (not of a user namespace, where other accounts have no ids) can run processes as
// another account.
bool can_act_as_another_account() {
    // In the initial user namespace the uid_map line covers the whole id range, so its length
    // field is 4294967295; a user namespace shows a shorter map, and the check fails there.
    std::ifstream map("/proc/self/uid_map");
    std::stringstream text;
    text << map.rdbuf();
    return ::geteuid() == 0 && text.str().find("4294967295") != std::string::npos;
}

// A TCP socket listening on `address` (an IPv4 or IPv6 text) at a port of the kernel's choice.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
};

Listener listen_on(const std::string& address, bool v6only = false) {
    Listener made;
    const bool ipv6 = address.find(':') != std::string::npos;
    made.fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ipv6) {
        // IPV6_V6ONLY is set either way, so an IPv6 socket takes IPv4 connections too unless
        // v6only is asked for.
        int flag = v6only ? 1 : 0;
        ::setsockopt(made.fd, IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag);
        sockaddr_in6 bound{};
        bound.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address.c_str(), &bound.sin6_addr);
        // The port in the address is 0, so bind picks a free port, and getsockname reads it back.
        // A failed bind or listen yields a default Listener whose fd is -1.
        if (::bind(made.fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) return {};
        socklen_t length = sizeof bound;
        ::getsockname(made.fd, reinterpret_cast<sockaddr*>(&bound), &length);
        made.port = ntohs(bound.sin6_port);
    } else {
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
        if (::bind(made.fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) return {};
        socklen_t length = sizeof bound;
        ::getsockname(made.fd, reinterpret_cast<sockaddr*>(&bound), &length);
        made.port = ntohs(bound.sin_port);
    }
    if (::listen(made.fd, 4) != 0) return {};
    return made;
}

// A child process (of `account`, 0: ours) that listens on 127.0.0.1 and waits to be killed.
struct ListeningChild {
    pid_t pid = -1;
    std::uint16_t port = 0;
    // Destruction kills and reaps the child, so no listener or zombie outlives the test; a pid of
    // -1, meaning the child was never forked, skips this.
    ~ListeningChild() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

void start_listening_child(ListeningChild& child, uid_t account = 0) {
    int fds[2];
    // The pipe carries the child's port back to the parent.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    child.pid = ::fork();
    if (child.pid == 0) {
        // The group is changed before the user, since after setuid the child can no longer change
        // its group; exit code 126 marks a failed switch.
        if (account != 0 && (::setgid(account) != 0 || ::setuid(account) != 0)) ::_exit(126);
        // If listening fails, the port written is 0, and the parent's check below catches it.
        const auto listener = listen_on("127.0.0.1");
        (void)::write(fds[1], &listener.port, sizeof listener.port);
        while (true) ::pause();
    }
    ::close(fds[1]);
    // The parent blocks until the child has written its two-byte port, so the listener exists
    // before any check runs.
    ASSERT_EQ(::read(fds[0], &child.port, sizeof child.port), static_cast<ssize_t>(sizeof child.port));
    ::close(fds[0]);
    ASSERT_NE(child.port, 0);
}

// A process is named by its pid plus its start stamp, so a pid that another process has taken over
// is not mistaken for this one.
ProcessRef self(const ProcPortOwners& owners) {
    return {.pid = ::getpid(), .start_stamp = owners.start_stamp(::getpid()).value()};
}

TEST(ProcPortOwnersTest, OurOwnListenerOnEveryAddressThatTakesLoopbackConnections) {
    struct Case {
        const char* address;
        bool v6only;
        bool reaches_ipv4_loopback;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", false, true},        {"0.0.0.0", false, true}, {"::", false, true},
        {"::ffff:127.0.0.1", false, true}, {"::1", true, false},     {"127.0.0.2", false, false},
    };
    const ProcPortOwners owners;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto listener = listen_on(c.address, c.v6only);
        if (listener.fd < 0) {
            ADD_FAILURE() << "could not listen on " << c.address;
            continue;
        }
        auto holding = owners.check_holder(listener.port, self(owners));
        ASSERT_TRUE(holding) << holding.error().full_text();
        EXPECT_EQ(holding->state,
                  c.reaches_ipv4_loopback ? PortHolding::State::HeldByProcess : PortHolding::State::NothingListens);
        auto listeners = owners.loopback_listeners(listener.port);
        ASSERT_TRUE(listeners);
        if (c.reaches_ipv4_loopback) {
            ASSERT_EQ(listeners->size(), 1u);
            EXPECT_EQ((*listeners)[0].address, c.address);
            EXPECT_EQ((*listeners)[0].owner.pid, ::getpid());
            EXPECT_EQ((*listeners)[0].owner.uid, ::geteuid());
        } else {
            EXPECT_TRUE(listeners->empty());
        }
        ::close(listener.fd);
        // Once the socket is closed the same port reads as free, which shows the answer comes from
        // the live socket table.
        auto after = owners.check_holder(listener.port, self(owners));
        ASSERT_TRUE(after);
        EXPECT_EQ(after->state, PortHolding::State::NothingListens);
    }
}

// The process asked about is told apart from another one of this account: a child that listens on its own, the
// same id with another start stamp (a process that took the id over), and a process that has ended.
TEST(ProcPortOwnersTest, AListenerOfAnotherProcessIsNotOurs) {
    const ProcPortOwners owners;
    ListeningChild child;
    start_listening_child(child);
    // Asked about the child itself, the port counts as held by the process in question.
    const auto child_ref = ProcessRef{.pid = child.pid, .start_stamp = owners.start_stamp(child.pid).value()};
    auto own = owners.check_holder(child.port, child_ref);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->state, PortHolding::State::HeldByProcess);

    struct Case {
        const char* name;
        ProcessRef asked;
    };
    const std::vector<Case> cases = {
        {"this process, which did not start the listener", self(owners)},
        {"the child's id with another start stamp", {child_ref.pid, child_ref.start_stamp + 1}},
        {"no process", {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto holding = owners.check_holder(child.port, c.asked);
        ASSERT_TRUE(holding);
        ASSERT_EQ(holding->state, PortHolding::State::HeldByAnother);
        ASSERT_EQ(holding->others.size(), 1u);
        const auto& owner = holding->others[0].owner;
        EXPECT_EQ(owner.pid, child.pid);
        EXPECT_EQ(owner.uid, ::geteuid());
        // The child is a fork of this process, so its program is this test binary, read here from
        // /proc/self/exe.
        char exe[4096] = {};
        ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
        EXPECT_EQ(owner.program, exe);
    }
}

// Another account listens first. Root names the process too; an unprivileged account cannot read that
// process's descriptors, and names the account alone. Neither takes the listener for its own.
TEST(ProcPortOwnersTest, AnotherAccountsListenerIsNamedByWhatCanBeRead) {
    if (!can_act_as_another_account()) GTEST_SKIP() << "needs root to run a process as another account";
    const ProcPortOwners owners;
    ListeningChild squatter;
    start_listening_child(squatter, kNobody);

    auto holding = owners.check_holder(squatter.port, self(owners));
    ASSERT_TRUE(holding);
    ASSERT_EQ(holding->state, PortHolding::State::HeldByAnother);
    ASSERT_EQ(holding->others.size(), 1u);
    EXPECT_EQ(holding->others[0].owner.uid, kNobody);
    EXPECT_EQ(holding->others[0].owner.pid, squatter.pid);
    const passwd* nobody = ::getpwuid(kNobody);
    ASSERT_NE(nobody, nullptr);
    EXPECT_EQ(holding->others[0].owner.user, nobody->pw_name);

    // The same question from the unprivileged account, in a child that becomes it.
    const passwd* ostrel = ::getpwnam("ostrel");
    if (ostrel == nullptr) GTEST_SKIP() << "the unprivileged account ostrel does not exist";
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The unprivileged view is taken in a forked child so that the test process keeps root; the
    // child sends its result back as text over a pipe.
    const pid_t asker = ::fork();
    if (asker == 0) {
        if (::setgid(ostrel->pw_gid) != 0 || ::setuid(ostrel->pw_uid) != 0) ::_exit(126);
        const ProcPortOwners as_ostrel;
        auto seen = as_ostrel.check_holder(squatter.port, self(as_ostrel));
        // There are three possible outcomes: the check failed, the port was not held by another,
        // or the description of the first other holder.
        std::string answer = !seen ? "error"
                             : seen->state != PortHolding::State::HeldByAnother || seen->others.empty()
                                 ? "not held"
                                 : describe_listener(squatter.port, seen->others[0]);
        (void)::write(fds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char buffer[512];
    // The parent reads until end of file, which comes when the child exits and its end of the pipe
    // closes.
    for (ssize_t count; (count = ::read(fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, count);
    ::close(fds[0]);
    ::waitpid(asker, nullptr, 0);
    // Unable to read the squatter's descriptors, the unprivileged view names only the user and the
    // uid, not the process.
    EXPECT_EQ(answer, fmt::format("port {} is held by user {} (uid {})", squatter.port, nobody->pw_name, kNobody));
}

TEST(ProcPortOwnersTest, SocketTableLinesAreReadWithTheirAddresses) {
    const std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 4711 1 0 100 0 0 "
        "10 0\n"
        "   1: 00000000:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4712 1 0 100 0 0 "
        "10 0\n"
        "   2: 0100007F:1F40 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 4713 1 0 20 4 30 "
        "10 -1\n"
        "   3: 0200007F:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4714 1 0 100 0 0 "
        "10 0\n"
        "   4: garbage\n";
    const auto v4 = parse_listening_lines(tcp, false);
    ASSERT_EQ(v4.size(), 3u) << "the established connection and the damaged line are skipped";
    EXPECT_EQ(v4[0], (ListeningLine{"127.0.0.1", 8000, 65534, 4711, true}));
    EXPECT_EQ(v4[1], (ListeningLine{"0.0.0.0", 8000, 1000, 4712, true}));
    EXPECT_EQ(v4[2], (ListeningLine{"127.0.0.2", 8000, 1000, 4714, false}));

    const std::string tcp6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000000000000:1F40 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000     0        0 5001 1 0 100 0 0 10 0\n"
        "   1: 0000000000000000FFFF00000100007F:1F40 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000     0        0 5002 1 0 100 0 0 10 0\n"
        "   2: 00000000000000000000000001000000:1F40 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000     0        0 5003 1 0 100 0 0 10 0\n";
    // An IPv6 address is four 32-bit words, each in the kernel's byte order, so ::1 is written as
    // 00000000000000000000000001000000.
    const auto v6 = parse_listening_lines(tcp6, true);
    ASSERT_EQ(v6.size(), 3u);
    EXPECT_EQ(v6[0], (ListeningLine{"::", 8000, 0, 5001, true}));
    EXPECT_EQ(v6[1], (ListeningLine{"::ffff:127.0.0.1", 8000, 0, 5002, true}));
    // ::1 gets false, since unlike :: and the v4-mapped loopback it takes no IPv4 loopback
    // connections.
    EXPECT_EQ(v6[2], (ListeningLine{"::1", 8000, 0, 5003, false}));
}

}  // namespace
}  // namespace ostrel::framework::linux_proc
