// The zelko_server program itself in console mode, on a machine below a
// fresh root: how it starts, answers, stops on signals and restarts. It
// listens on 127.0.0.1:50056, so these cases hold a lock on that port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "log_files.h"
#include "testing/eventually.h"
#include "testing/temp_root.h"
#include "zelkoapi_public_service.grpc.pb.h"
#include "zelkoserver/proto/ping.h"

// POSIX leaves the declaration of environ to the program; start() walks it to pass the test's own
// environment on to the child.
extern char** environ;

namespace zelko::service_tests {
namespace {

constexpr char kAddress[] = "127.0.0.1:50056";

// Runs one child process at a time. Whoever reaps the child, exited() or wait_exit(), sets pid_
// back to -1. The root lasts for the whole case, so a second start() finds the files and the log
// that the first one left.
class ServerProcessTest : public ::testing::Test {
  protected:
    // Ends and reaps a child that a failed assertion left running, so that it no longer holds the
    // port when the next case starts. The guard matters: kill(-1, SIGKILL) would signal every
    // process the user may signal.
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Read afresh on each call. A log that does not exist yet reads as empty text, so polling may
    // begin before the child has created it.
    std::string stdout_log() const {
        return read_text(logs_folder(root_.path()) / "zelko_server.stdout.log");
    }
    size_t count_in_log(const std::string& fragment) const {
        return count_of(stdout_log(), fragment);
    }

    // Starts the program with "debug" on the test's root.
    void start() {
        const std::string root = "ZELKO_ROOT=" + root_.path().string();
        std::vector<std::string> env_text{root};
        for (char** e = environ; *e != nullptr; ++e) {
            // rfind with position 0 is a prefix test. An inherited ZELKO_ROOT is left out, so the
            // child sees only the one naming the test's root.
            if (std::string(*e).rfind("ZELKO_ROOT=", 0) != 0) {
                env_text.emplace_back(*e);
            }
        }
        // Pointers are taken only once env_text is complete: growing that vector can move its
        // strings and leave earlier pointers dangling.
        std::vector<char*> env;
        for (auto& text : env_text) {
            env.push_back(text.data());
        }
        env.push_back(nullptr);
        std::string program = ZELKO_SERVER_BINARY;
        std::string word = "debug";
        char* argv[] = {program.data(), word.data(), nullptr};
        // posix_spawn returns the error number itself. A failed ASSERT leaves only this helper,
        // which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, env.data()), 0);
    }
    // Starts it and waits until the `n`th start of this root listens.
    void start_listening(size_t n = 1) {
        ASSERT_NO_FATAL_FAILURE(start());
        // The count covers all starts on this root, so a second start waits for 2 lines. A child
        // that ends early also ends the wait, and the check below then shows its log.
        ASSERT_TRUE(zelko::testing::eventually([&] {
            return count_in_log("Server listening on 127.0.0.1:50056") >= n || exited();
        }));
        ASSERT_FALSE(exited()) << stdout_log();
    }
    bool exited() {
        if (status_ready_) {
            return true;
        }
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child runs. Once it returns the pid, the
        // status cannot be fetched again, so it is kept for wait_exit().
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            status_ready_ = true;
            pid_ = -1;
        }
        return status_ready_;
    }
    // Waits for the program's end; its exit code, or -1 when a signal ended it.
    int wait_exit() {
        // When exited() has already reaped the child, its kept status is used; there is nothing
        // left to wait for.
        if (!status_ready_) {
            waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        // Cleared so that the next start() on this fixture is not taken for a program that has
        // already ended.
        status_ready_ = false;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

    std::unique_ptr<zkapi::ZelkoAPIPublic::Stub> stub() {
        return zkapi::ZelkoAPIPublic::NewStub(
            grpc::CreateChannel(kAddress, grpc::InsecureChannelCredentials()));
    }
    grpc::Status ping(zkapi::ZelkoAPIPublic::Stub& stub, uint32_t seed, uint32_t* answer) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        // The call waits for the channel to connect instead of failing at once; the deadline
        // bounds that wait.
        context.set_wait_for_ready(true);
        zkapi::PingRequest request;
        request.set_seed(seed);
        zkapi::PingReply reply;
        grpc::Status status = stub.Ping(&context, request, &reply);
        *answer = reply.seed();
        return status;
    }

    zelko::testing::TempRoot root_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool status_ready_ = false;
};

// True when a TCP connection to `address`:50056 is accepted.
bool connects(int family, const char* address) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // A host without this address family counts as not connected.
        return false;
    }
    int result = -1;
    if (family == AF_INET) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(50056);
        inet_pton(AF_INET, address, &to.sin_addr);
        result = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(50056);
        inet_pton(AF_INET6, address, &to.sin6_addr);
        result = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    close(fd);
    return result == 0;
}

TEST_F(ServerProcessTest, InterruptAndTerminateStopItWithExitZero) {
    size_t starts = 0;
    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        // Both rounds share one root, so the expected counts grow: 1 after SIGINT, 2 after
        // SIGTERM.
        ASSERT_NO_FATAL_FAILURE(start_listening(++starts));
        auto client = stub();
        uint32_t answer = 0;
        ASSERT_TRUE(ping(*client, 7, &answer).ok());
        EXPECT_EQ(answer, zkapi::ping_reply_seed(7));
        kill(pid_, signal_number);
        EXPECT_EQ(wait_exit(), 0);
        EXPECT_EQ(count_in_log("Shutting down..."), starts);
    }
}

TEST_F(ServerProcessTest, HangupDoesNotStopIt) {
    ASSERT_NO_FATAL_FAILURE(start_listening());
    kill(pid_, SIGHUP);
    auto client = stub();
    // Twenty answered calls give a wrongly started shutdown time to show before the checks below.
    for (uint32_t seed = 0; seed < 20; ++seed) {
        uint32_t answer = 0;
        ASSERT_TRUE(ping(*client, seed, &answer).ok());
    }
    EXPECT_FALSE(exited());
    EXPECT_EQ(count_in_log("Shutting down..."), 0u);
    kill(pid_, SIGINT);
    EXPECT_EQ(wait_exit(), 0);
}

TEST_F(ServerProcessTest, RestartKeepsTheConfiguration) {
    auto version = [&](zkapi::VersionReply* reply) {
        auto client = stub();
        grpc::ClientContext context;
        context.set_wait_for_ready(true);
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        return client->Version(&context, zkapi::VersionRequest(), reply);
    };
    ASSERT_NO_FATAL_FAILURE(start_listening(1));
    zkapi::VersionReply first;
    ASSERT_TRUE(version(&first).ok());
    // The OR is zero only when both halves are zero, so one non-zero half is enough.
    EXPECT_NE(first.uuid_low() | first.uuid_high(), 0u);
    kill(pid_, SIGINT);
    ASSERT_EQ(wait_exit(), 0);

    // A new process on the same root has to read the identity back from what the first one stored.
    ASSERT_NO_FATAL_FAILURE(start_listening(2));
    zkapi::VersionReply second;
    ASSERT_TRUE(version(&second).ok());
    EXPECT_EQ(second.uuid_low(), first.uuid_low());
    EXPECT_EQ(second.uuid_high(), first.uuid_high());
    kill(pid_, SIGINT);
    EXPECT_EQ(wait_exit(), 0);
}

TEST_F(ServerProcessTest, TakenPortFailsCleanly) {
    // Held as another gRPC server holds its port (address reuse allowed): a
    // server that allows it too would bind beside it and never notice.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int on = 1;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
    // As gRPC does too: an earlier case's connection to the port may still
    // be in TIME_WAIT, which would refuse a plain bind.
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(50056);
    inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(fd, 1), 0);

    // Not start_listening(), which would fail the case as soon as the program exits, and that exit
    // is expected here.
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(zelko::testing::eventually(
        [&] { return exited() || count_in_log("Server listening") > 0; }));
    // Released before the assertions, so a failure below does not leave the port taken for later
    // cases.
    close(fd);
    ASSERT_TRUE(exited()) << stdout_log();
    const int code = wait_exit();
    // An exit code keeps only the low 8 bits: -98 becomes 256 - 98 = 158.
    EXPECT_EQ(code, static_cast<uint8_t>(-98));
    EXPECT_EQ(count_in_log("Failed to start gRPC server on 127.0.0.1:50056"), 1u) << stdout_log();
    EXPECT_EQ(count_in_log("Server listening"), 0u);
}

TEST_F(ServerProcessTest, NothingAnswersOnOtherAddresses) {
    ASSERT_NO_FATAL_FAILURE(start_listening());
    EXPECT_TRUE(connects(AF_INET, "127.0.0.1"));
    EXPECT_FALSE(connects(AF_INET6, "::1"));
    EXPECT_FALSE(connects(AF_INET, "127.0.0.2"));
    kill(pid_, SIGINT);
    EXPECT_EQ(wait_exit(), 0);
}

TEST_F(ServerProcessTest, PythonClientSeesItServing) {
    // Debian's interpreter, which python3-grpcio serves.
    if (std::system("/usr/bin/python3 -c 'import grpc' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3-grpcio is not installed";
    }
    ASSERT_NO_FATAL_FAILURE(start_listening());
    const std::string command =
        std::string("/usr/bin/python3 ") + ZELKO_SMOKE_SCRIPT + " " + kAddress + " 2>&1";
    // std::system yields a wait status, which is 0 only if the script ran and exited with 0.
    EXPECT_EQ(std::system(command.c_str()), 0);
    kill(pid_, SIGINT);
    EXPECT_EQ(wait_exit(), 0);
}

}  // namespace
}  // namespace zelko::service_tests
