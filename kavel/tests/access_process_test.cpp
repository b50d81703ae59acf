// Who may reach and change the service: reading for every user who reaches
// it, changing only for root, the service's user and the admin group; the
// database locked against offline writers while the service has it open.
//
// The other user is the system's `nobody` (its group `nogroup`), so the tests
// need root to run a client as that user and skip otherwise.
#include <grp.h>
#include <sys/stat.h>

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
}

TEST_F(AccessTest, AMemberOfTheAdminGroupMayChange) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run dmi as another user";
    set_admin_group("nogroup");
    start_kavel();
    ASSERT_TRUE(service_answers()) << slurp(root_ / "kavel.err");
    outcome r = dmi_as(NOBODY, NOGROUP, {"install", source("examples/component-interface/sensor.mif")});
    EXPECT_EQ(r.code, 0) << r.err;
    r = dmi_as(NOBODY, NOGROUP, {"delete", "1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(dmi_as(0, 0, {"components", "--json"}).out.find("{\"id\":1,\"name\""), std::string::npos);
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

}  // namespace
}  // namespace ci_test
