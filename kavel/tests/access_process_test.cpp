// Who may reach and change the service: reading for every user who reaches
// it, changing only for root, the service's user and the admin group; the
// database locked against offline writers while the service has it open.
//
// The other user is the system's `nobody` (its group `nogroup`), so the tests
// need root to run a client as that user and skip otherwise.
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "kavel/tests/ci_fixture.h"

namespace ci_test {
namespace {

constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;
const char* const REFUSED = "permission denied: changing commands need root or group";

struct outcome {
    int code = -1;
    std::string out, err;
};

class AccessTest : public KavelFixture {
protected:
    void SetUp() override {
        KavelFixture::SetUp();
        // Other users reach the temporary directory (the runtime directory
        // inside it keeps its own mode).
        chmod(root_.c_str(), 0755);
        add_mif("examples/mifs/win32sl.mif");
    }

    // Runs dmi with the fixture's environment, as `uid` when it is not ours.
    outcome dmi_as(uid_t uid, gid_t gid, std::vector<std::string> args) {
        args.insert(args.begin(), DMI_PROGRAM);
        return run_as(uid, gid, std::move(args));
    }

    outcome run_as(uid_t uid, gid_t gid, std::vector<std::string> args) {
        const std::string out = (root_ / "as.out").string(), err = (root_ / "as.err").string();
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(120);
            if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(121);
            std::vector<char*> argv, envp;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& v : env_) envp.push_back(v.data());
            envp.push_back(nullptr);
            execve(argv[0], argv.data(), envp.data());
            _exit(122);
        }
        outcome r;
        r.code = wait_exit(pid);
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    // The service answers (it may still be starting).
    bool service_answers() {
        return eventually([&] { return dmi_as(geteuid(), getegid(), {"components"}).code == 0; }, 60);
    }
};

TEST_F(AccessTest, OthersReadButTheirChangesAreRefusedAndChangeNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run dmi as another user";
    start_kavel();
    ASSERT_TRUE(service_answers()) << slurp(root_ / "kavel.err");
    const std::string before = dmi_as(0, 0, {"components", "--json"}).out;
    ASSERT_NE(before.find("\"id\":1"), std::string::npos) << before;

    for (const auto& args : std::vector<std::vector<std::string>>{{"components"}, {"groups", "1"}, {"describe", "1"}}) {
        outcome r = dmi_as(NOBODY, NOGROUP, args);
        EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
    }
    const std::string mif = source("examples/component-interface/sensor.mif");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"delete", "1"}, {"set", "1", "1", "1", "x"}, {"install", mif}, {"install", "--text", mif}}) {
        outcome r = dmi_as(NOBODY, NOGROUP, args);
        EXPECT_NE(r.code, 0) << args[0];
        EXPECT_NE(r.err.find(std::string(REFUSED) + " zel-dmi"), std::string::npos) << args[0] << ": " << r.err;
    }
    EXPECT_EQ(dmi_as(0, 0, {"components", "--json"}).out, before);

    // Nor may another user become the instrumentation of root's component.
    ASSERT_EQ(dmi_as(0, 0, {"install", mif}).code, 0);
    outcome ci = run_as(NOBODY, NOGROUP, {CI_SENSOR_PROGRAM, "2", "--requests", "1"});
    EXPECT_EQ(ci.code, 1);
    EXPECT_NE(ci.err.find("registration refused with status 24590"), std::string::npos) << ci.err;
}

TEST_F(AccessTest, AMemberOfTheAdminGroupMayChange) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run dmi as another user";
    set_admin_group("nogroup");
    start_kavel();
    ASSERT_TRUE(service_answers()) << slurp(root_ / "kavel.err");
    outcome r = dmi_as(NOBODY, NOGROUP, {"install", source("examples/component-interface/sensor.mif")});
    EXPECT_EQ(r.code, 0) << r.err;
    r = dmi_as(NOBODY, NOGROUP, {"delete", "2"});
    EXPECT_EQ(r.code, 0) << r.err;
    // A member hears why component 1 stays, not that it may not change.
    r = dmi_as(NOBODY, NOGROUP, {"delete", "1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "dmi delete: component 1 is the service layer's own and cannot be deleted\n");
    EXPECT_EQ(dmi_as(0, 0, {"components", "--json"}).out.find("{\"id\":2,\"name\""), std::string::npos);
}

TEST_F(AccessTest, AnOfflineInstallIsRefusedWhileTheServiceHoldsTheDatabase) {
    start_kavel();
    ASSERT_TRUE(service_answers()) << slurp(root_ / "kavel.err");
    const std::string db = slurp(dmi_ / "sldb.dmi");
    outcome r = dmi_as(geteuid(), getegid(),
                       {"check", source("examples/component-interface/sensor.mif"), "--install", dmi_.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("the service holds " + dmi_.string() + "/sldb.dmi; use 'dmi install' instead"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(slurp(dmi_ / "sldb.dmi"), db);

    // A reader is told that what it reads may be changing, and still reads.
    r = dmi_as(geteuid(), getegid(), {"db", dmi_.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("may be changing"), std::string::npos) << r.err;

    // Once the service has stopped, the offline install goes ahead.
    ASSERT_EQ(stop_kavel(), 0);
    r = dmi_as(geteuid(), getegid(),
               {"check", source("examples/component-interface/sensor.mif"), "--install", dmi_.string()});
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(AccessTest, TwoServicesWithTwoRuntimeDirectoriesRunSideBySide) {
    kavel_harness::kavel_dir other;
    ASSERT_TRUE(kavel_harness::make_kavel_dir("/tmp/kavel-other-", false, other));
    fs::copy_file(source("examples/mifs/win32sl.mif"), other.dmi / "MIFS" / "win32sl.mif");
    fs::copy_file(source("examples/mifs/netcard.mif"), other.dmi / "MIFS" / "netcard.mif");
    start_kavel();
    pid_t second = -1;
    kavel_harness::spawn_streams io{(other.root / "kavel.out").string(), (other.root / "kavel.err").string()};
    io.null_stdin = true;
    ASSERT_EQ(kavel_harness::spawn_in({KAVEL_PROGRAM, "DEBUG"}, other.env, io, second), 0);
    ASSERT_TRUE(service_answers()) << slurp(root_ / "kavel.err");

    // Each dmi reaches the service of its own runtime directory.
    std::swap(env_, other.env);
    EXPECT_TRUE(eventually([&] {
        return dmi_as(geteuid(), getegid(), {"components"}).out.find("Ethernet Adapter") != std::string::npos;
    }, 60)) << slurp(other.root / "kavel.err");
    std::swap(env_, other.env);
    EXPECT_EQ(dmi_as(geteuid(), getegid(), {"components"}).out.find("Ethernet Adapter"), std::string::npos);
    EXPECT_EQ(kill(kavel_, 0), 0);
    EXPECT_EQ(kill(second, 0), 0);
    kill(second, SIGTERM);
    EXPECT_EQ(wait_exit(second), 0);
    std::error_code ec;
    fs::remove_all(other.root, ec);
}

TEST_F(AccessTest, ASquatterCannotTakeTheServicesPlace) {
    const fs::path run = root_ / "run";
    // The old abstract name, bound first by anyone, is not where clients look.
    unique_fd abstract;
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string name = "zel/w/kavel/DMI Service Layer 01.03.02";
        std::memcpy(a.sun_path + 1, name.data(), name.size());
        abstract.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(bind(abstract.get(), reinterpret_cast<sockaddr*>(&a),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())), 0);
    }
    // Another user cannot put a socket into the runtime directory at all.
    if (geteuid() == 0) {
        const std::string path = (run / "w@kavel@DMI Service Layer 01.03.02").string();
        pid_t squatter = fork();
        if (squatter == 0) {
            if (setgid(NOGROUP) != 0 || setuid(NOBODY) != 0) _exit(10);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
            int s = socket(AF_UNIX, SOCK_DGRAM, 0);
            _exit(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EACCES ? 0 : 1);
        }
        EXPECT_EQ(wait_exit(squatter), 0);
    }
    // A window left behind by a dead service is cleared once the lock is held.
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, (run / "w@kavel@DMI Service Layer 01.03.02").c_str(), sizeof a.sun_path - 1);
        unique_fd dead(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(bind(dead.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    start_kavel();
    ASSERT_TRUE(service_answers()) << slurp(root_ / "kavel.err");
    EXPECT_NE(dmi_as(geteuid(), getegid(), {"components"}).out.find("DMI Service Layer"), std::string::npos);
}

TEST_F(AccessTest, ARuntimeDirectoryTheServiceMadeKeepsOutsiders) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run dmi as another user";
    fs::remove(root_ / "run");   // the service makes it, mode 0750
    start_kavel();
    ASSERT_TRUE(service_answers()) << slurp(root_ / "kavel.err");
    struct stat st{};
    ASSERT_EQ(stat((root_ / "run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    outcome r = dmi_as(NOBODY, NOGROUP, {"components"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find("permission denied reaching the service in " + (root_ / "run").string()), std::string::npos)
        << r.err;
}

}  // namespace
}  // namespace ci_test
