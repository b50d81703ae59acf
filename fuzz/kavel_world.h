// The service's layers in the fuzzer's process, wired as the frame wires them:
// a database made from two example MIFs in a private directory, the worker
// thread running, and the registrations a client would have. Shared by the
// dispatch and channel targets.
//
// Every input runs to its end before the next one: the fuzzer waits until the
// worker has no pending command, puts the database back when a command may
// have changed it, and drops what the input registered.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sl_string.h"
#include "kavel/commands/sl_register.h"
#include "kavel/core/sl_lock.h"
#include "kavel/core/sl_process.h"
#include "kavel/engine/sl_engine.h"
#include "kavel/instr/sl_ci.h"
#include "kavel/sl_route.h"
#include "mifc/mifc.h"
#include "mifdb/mifdb.h"
#include "protocol/block.h"

namespace kavel_fuzz {

inline std::string g_root;
inline std::vector<std::uint8_t> g_good_db;

inline std::string db_file() { return g_dmi_path + "/" + DB_FILE_NAME; }

inline std::vector<std::uint8_t> read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void install_example(const char* name) {
    const std::string path = std::string(ZEL_FUZZ_SOURCE_DIR) + "/examples/mifs/" + name;
    std::uint32_t id = 0;
    if (mif_install(path.c_str(), nullptr, &id) != MIF_INSTALLED) {
        std::fprintf(stderr, "cannot install %s\n", path.c_str());
        std::abort();
    }
}

// Private directories (on /dev/shm when there is one: the database and the
// registry sync what they write), the database, the layers and the worker.
inline void start(const char* name) {
    const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/" + name + "_XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    g_root = tmpl;
    for (const char* d : {"/dmi", "/run"}) mkdir((g_root + d).c_str(), 0700);
    setenv("ZEL_REGISTRY", (g_root + "/registry.reg").c_str(), 1);
    setenv("ZEL_RUNTIME_DIR", (g_root + "/run").c_str(), 1);
    setenv("ZEL_EVENTLOG", (g_root + "/events.log").c_str(), 1);
    unsetenv("NOTIFY_SOCKET");
    g_dmi_path = g_root + "/dmi";
    pf_set_sync(false);  // nothing a fuzzer can see depends on the syncs
    if (!db_open(g_dmi_path.c_str())) std::abort();
    install_example("win32sl.mif");   // component 1
    install_example("software.mif");  // component 2: scalars and a keyed table
    db_flush();
    db_close();
    g_good_db = read_all(db_file());
    if (!db_open(g_dmi_path.c_str())) std::abort();

    if (!sl_version_strings_create()) std::abort();
    sl_route_wire();
    std::thread([] { command_loop(); }).detach();  // runs until the process ends
    for (int i = 0; i < 5000 && !command_loop_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!command_loop_running()) std::abort();
}

// Waits until the worker has finished every pending command. A command that
// never ends is a finding: abort after a bound no sound step comes near.
inline void drain() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int spin = 0; sl_pending_count() > 0; ++spin) {
        if (spin < 200) {
            std::this_thread::yield();
            continue;
        }
        if (std::chrono::steady_clock::now() > give_up) {
            std::fprintf(stderr, "a pending command never finished\n");
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// Puts the database back as it was made (the worker is idle).
inline void reset_database() {
    sl_lock_guard hold;
    db_close();
    {
        std::ofstream f(db_file(), std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(g_good_db.data()), static_cast<std::streamsize>(g_good_db.size()));
    }
    ::unlink((db_file() + "-journal").c_str());
    if (!db_open(g_dmi_path.c_str())) std::abort();
}

// A management handle of `pid` registered as a client registers it (routine 0:
// a handle without routines, given out all the same).
inline std::uint32_t register_mgmt(std::uint32_t pid, std::uint32_t routine) {
    std::vector<std::uint8_t> block(RM_BLOCK_SIZE, 0), confirm(512, 0);
    cb_init(block, CMD_REGISTER_MGMT, RM_BLOCK_SIZE, 512, 0);
    cb_put(block, RM_CONFIRM_ROUTINE, routine);
    dispatch_command(sl_cmd{nullptr, block, confirm}, pid);
    drain();  // its completion step reads the block
    return cb_get(confirm, REG_HANDLE);
}

// Forgets what `pid` registered, as its disconnect does.
inline void forget(std::uint32_t pid) {
    sl_lock_guard hold;
    sl_remove_mgmt_of(pid);
    sl_ci_remove_of(pid);
}

// A command block of `code` with the fields its family reads, aimed at what the
// example database holds (component 2, its groups 1 and 2, attribute 1): the
// body of a seed.
inline std::vector<std::uint8_t> sample_block(std::uint32_t code, std::uint32_t handle) {
    std::vector<std::uint8_t> b(160, 0);
    cb_init(b, code, static_cast<std::uint32_t>(b.size()), 1024, handle);
    cb_put(b, CB_REQUEST_COUNT, 1);
    switch (code >> 8) {
    case 1: cb_put(b, RM_CONFIRM_ROUTINE, 0x51); break;
    case 2:
        cb_put(b, RQ_COMPONENT, 2);
        cb_put(b, RQ_GROUP, code <= CMD_LIST_COMPONENT_DESC ? 0 : 1);
        cb_put(b, RQ_ATTRIBUTE, 1);
        break;
    case 3:
        if (sl_is_row_command(code)) {
            cb_put(b, RQ_ROW_COMPONENT, 2);
            cb_put(b, RQ_ROW_GROUP, 2);
            cb_put(b, RQ_ROW_KEY_COUNT, 1);
            cb_put(b, RQ_ROW_KEY_LIST, 100);
        } else {
            cb_put(b, RQ_VALUE_COMPONENT, 2);
            cb_put(b, RQ_ENTRIES + VE_GROUP, code == CMD_GET_ATTRIBUTE ? 1 : 2);
            cb_put(b, RQ_ENTRIES + VE_KEY_COUNT, code == CMD_GET_ATTRIBUTE ? 0 : 1);
            cb_put(b, RQ_ENTRIES + VE_KEY_LIST, 100);
            cb_put(b, RQ_ENTRIES + VE_ATTRIBUTE, 2);
            cb_put(b, RQ_ENTRIES + VE_VALUE, 140);
        }
        // One key entry (attribute 1, an integer) and its value; a string value at 140.
        cb_put(b, 100 + KEY_ATTRIBUTE, 1);
        cb_put(b, 100 + KEY_TYPE, DT_INTEGER);
        cb_put(b, 100 + KEY_VALUE, 112);
        cb_put(b, 112, 1);
        cs_write(b, 140, "fuzz");
        break;
    case 4:
        if (code == CMD_INSTALL_COMPONENT) {
            const std::string_view mif =
                "Start Component\nName = \"F\"\nStart Group\nName = \"G\"\nClass = \"X|Y|1\"\nId = 1\n"
                "Start Attribute\nName = \"A\"\nId = 1\nType = Integer\nValue = 1\nEnd Attribute\n"
                "End Group\nEnd Component\n";
            b.resize(80 + cs_size(mif));
            cb_put(b, CB_LENGTH, static_cast<std::uint32_t>(b.size()));
            cb_put(b, IC_COUNT, 1);
            cb_put(b, IC_ITEMS + IC_ITEM_TYPE, ITEM_TEXT);
            cb_put(b, IC_ITEMS + IC_ITEM_TEXT, 80);
            cs_write(b, 80, mif);
        } else if (code == CMD_DELETE_COMPONENT) {
            cb_put(b, DC_COMPONENT, 2);
        } else {
            cb_put(b, RCI_COMPONENT, 2);
            cb_put(b, RCI_ACCESS, 0x61);
            cb_put(b, RCI_COUNT, 1);
            cb_put(b, RCI_ENTRIES + RCI_ENTRY_GROUP, 1);
        }
        break;
    default: break;
    }
    return b;
}

// Every command code, for inputs that pick one by its index.
inline constexpr std::uint32_t k_codes[] = {
    CMD_REGISTER_MGMT,        CMD_UNREGISTER_MGMT,     CMD_CANCEL,
    CMD_LIST_COMPONENT,       CMD_LIST_FIRST_COMPONENT, CMD_LIST_NEXT_COMPONENT,
    CMD_LIST_COMPONENT_DESC,  CMD_LIST_GROUP,          CMD_LIST_FIRST_GROUP,
    CMD_LIST_NEXT_GROUP,      CMD_LIST_GROUP_DESC,     CMD_LIST_ATTRIBUTE,
    CMD_LIST_FIRST_ATTRIBUTE, CMD_LIST_NEXT_ATTRIBUTE, CMD_LIST_ATTRIBUTE_DESC,
    CMD_LIST_GROUP_PRAGMA,    CMD_GET_ATTRIBUTE,       CMD_SET_ATTRIBUTE,
    CMD_RESERVE_ATTRIBUTE,    CMD_RELEASE_ATTRIBUTE,   CMD_GET_ROW,
    CMD_GET_FIRST_ROW,        CMD_GET_NEXT_ROW,        CMD_REGISTER_CI,
    CMD_UNREGISTER_CI,        CMD_INSTALL_COMPONENT,   CMD_DELETE_COMPONENT,
};
inline constexpr std::size_t k_code_count = sizeof k_codes / sizeof k_codes[0];

inline void write_seed(const std::string& dir, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(dir + "/" + name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kavel_fuzz
