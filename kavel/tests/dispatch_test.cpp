// dispatch_command's checks, in process: the layers wired as the frame wires
// them and a worker that runs but is held, so that accepted commands stay
// pending and nothing of the database is needed.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "kavel/commands/sl_register.h"
#include "kavel/engine/sl_engine.h"
#include "kavel/sl_route.h"
#include "protocol/block.h"

namespace {

using namespace std::chrono_literals;

// The fixture registers its handles for kClient alone. kOther never registers, so a good handle
// sent with it tests that a handle counts only for the process that owns it.
constexpr std::uint32_t kClient = 4321, kOther = 4322;

// A block with its confirm buffer as the channel hands it over.
struct Call {
    std::vector<std::uint8_t> block, confirm;
    bool no_confirm = false;  // a confirm buffer with a size but no memory
    // The command refers to this object's own vectors, which is why a test can read the answer
    // back with get(). The vectors must not be resized or destroyed while the command is queued.
    sl_cmd cmd() {
        sl_cmd c{nullptr, block, confirm};
        // Keeps the size and drops the pointer, so that the length check and the memory check can
        // be told apart: 512 bytes without memory give SL_NO_CONFIRM_BUFFER, 100 give
        // SL_BAD_BUFFER.
        if (no_confirm) c.confirm = zel::bytes_mut(static_cast<std::uint8_t*>(nullptr), confirm.size());
        return c;
    }
    std::uint32_t get(std::uint32_t off) const { return cb_get(block, off); }
};

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sl_version_strings_create());
        sl_route_wire();
        // Paused before the thread starts, so the worker has no moment in which it could take a
        // command and upset the pending counts.
        sl_worker_pause(true);
        worker_ = std::thread([] { command_loop(); });
        // Polls for up to 5 s (500 times 10 ms), because the thread may not have entered its loop
        // when the constructor returns.
        for (int i = 0; i < 500 && !command_loop_running(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(command_loop_running());
        good_ = register_mgmt(0x51, kClient);
        mute_ = register_mgmt(0, kClient);  // no routine: the handle is given out all the same
        ASSERT_NE(good_, 0u);
        ASSERT_NE(mute_, 0u);
    }
    // The order matters: cancel while the worker is still held, then let it go so it can drain the
    // queue, and only then tell it to quit and join it. The version strings are released last,
    // when no worker is left.
    void TearDown() override {
        sl_remove_mgmt_of(kClient);  // cancels what is still queued
        sl_worker_pause(false);
        for (int i = 0; i < 500 && sl_pending_count() > 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(sl_pending_count(), 0);
        command_loop_quit();
        worker_.join();
        sl_version_strings_release();
    }

    // The reference stays good through later calls, since a deque does not move its elements when
    // it grows at the end. A block too short for the header is left all zero.
    Call& make(std::uint32_t code, std::uint32_t cmd_len, std::uint32_t confirm_len, std::uint32_t handle) {
        Call& c = calls_.emplace_back();
        c.block.assign(cmd_len, 0);
        c.confirm.assign(confirm_len, 0);
        if (cmd_len >= CB_HEADER_SIZE) cb_init(c.block, code, cmd_len, confirm_len, handle);
        return c;
    }
    // Registration is answered inside dispatch_command, so the handle can be read at once although
    // the worker is held. The status is checked with EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    std::uint32_t register_mgmt(std::uint32_t routine, std::uint32_t pid) {
        Call& c = make(CMD_REGISTER_MGMT, RM_BLOCK_SIZE, 1024, 0);
        cb_put(c.block, RM_CONFIRM_ROUTINE, routine);
        const std::uint32_t st = dispatch_command(c.cmd(), pid);
        EXPECT_EQ(st, routine ? SL_OK : SL_NO_RESPONSE_ROUTINE);
        return cb_get(c.confirm, REG_HANDLE);
    }

    std::thread worker_;
    // Members are destroyed in reverse order, this one before worker_, so it is the join in
    // TearDown that keeps the blocks valid for the thread.
    std::deque<Call> calls_;  // every block stays alive until the worker is gone
    std::uint32_t good_ = 0, mute_ = 0;
};

// Rows with two faults fix the order of the checks: level check, then handle, then confirm length,
// then confirm memory. An unknown handle with a 10-byte confirm buffer, for instance, must report
// the handle.
TEST_F(Dispatch, EveryCheckInItsOrder) {
    enum Handle { GOOD, MUTE, UNKNOWN, NONE };
    // The defaults describe an acceptable call from kClient, and a row gives only what it needs up
    // to its last unusual value. Rows are filled by position, so a new member belongs at the end.
    struct Case {
        const char* what;
        std::uint32_t code;
        Handle handle;
        std::uint32_t level = SL_LEVEL_CHECK_A;
        std::uint32_t pid = kClient;
        std::uint32_t confirm = 1024;
        bool no_confirm = false;
        std::uint32_t want = SL_OK;
    };
    const Case cases[] = {
        {"a listing is accepted", CMD_LIST_COMPONENT, GOOD},
        {"level check B is as good as A", CMD_LIST_COMPONENT, GOOD, SL_LEVEL_CHECK_B},
        {"reversed level check", CMD_LIST_COMPONENT, GOOD, 0x31494D44u, kClient, 1024, false, SL_BAD_LEVEL_CHECK},
        {"level check before the handle", CMD_LIST_COMPONENT, UNKNOWN, 0, kClient, 1024, false, SL_BAD_LEVEL_CHECK},
        {"unknown handle", CMD_LIST_COMPONENT, UNKNOWN, SL_LEVEL_CHECK_A, kClient, 1024, false, SL_BAD_MGMT_HANDLE},
        {"the handle of another process", CMD_GET_ATTRIBUTE, GOOD, SL_LEVEL_CHECK_A, kOther, 1024, false,
         SL_BAD_MGMT_HANDLE},
        {"a registration without routines", CMD_LIST_COMPONENT, MUTE, SL_LEVEL_CHECK_A, kClient, 1024, false,
         SL_NO_RESPONSE_ROUTINE},
        {"the handle before the confirm buffer", CMD_LIST_COMPONENT, UNKNOWN, SL_LEVEL_CHECK_A, kClient, 10, false,
         SL_BAD_MGMT_HANDLE},
        {"a confirm buffer of 511 bytes", CMD_LIST_COMPONENT, GOOD, SL_LEVEL_CHECK_A, kClient, 511, false,
         SL_BAD_BUFFER},
        {"a confirm buffer of 512 bytes", CMD_GET_ATTRIBUTE, GOOD, SL_LEVEL_CHECK_A, kClient, 512},
        {"no confirm buffer", CMD_GET_ROW, GOOD, SL_LEVEL_CHECK_A, kClient, 512, true, SL_NO_CONFIRM_BUFFER},
        {"a short one wins over none", CMD_GET_ROW, GOOD, SL_LEVEL_CHECK_A, kClient, 100, true, SL_BAD_BUFFER},
        {"a set needs no confirm buffer", CMD_SET_ATTRIBUTE, GOOD, SL_LEVEL_CHECK_A, kClient, 0},
        {"nor a length without memory", CMD_SET_ATTRIBUTE, GOOD, SL_LEVEL_CHECK_A, kClient, 1024, true},
        {"nor does a reservation", CMD_RESERVE_ATTRIBUTE, GOOD, SL_LEVEL_CHECK_A, kClient, 600, true},
        {"a cancel needs none", CMD_CANCEL, GOOD, SL_LEVEL_CHECK_A, kClient, 0},
        {"an interface needs no handle", CMD_REGISTER_CI, NONE, SL_LEVEL_CHECK_A, kClient, 1024, false,
         SL_NO_ACCESS_ROUTINE},
        {"a delete needs no handle", CMD_DELETE_COMPONENT, NONE, SL_LEVEL_CHECK_A, kClient, 0},
        {"a code no command has", 0x500, GOOD, SL_LEVEL_CHECK_A, kClient, 1024, false, SL_UNKNOWN_COMMAND},
        {"nor next to the exempt range", 0x404, GOOD, SL_LEVEL_CHECK_A, kClient, 1024, false, SL_UNKNOWN_COMMAND},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::uint32_t handle = k.handle == GOOD ? good_ : k.handle == MUTE ? mute_ : k.handle == UNKNOWN ? 0x7777 : 0;
        Call& c = make(k.code, 96, k.confirm, handle);
        cb_put(c.block, CB_LEVEL_CHECK, k.level);
        // Stale values in the answer fields: in a zeroed block, a dispatch that forgot to clear
        // them would go unnoticed.
        cb_put(c.block, CB_STATUS, 0xDEAD);
        cb_put(c.block, CB_CONFIRM_COUNT, 9);
        c.no_confirm = k.no_confirm;
        // Taken anew for each row, because the commands accepted by earlier rows stay queued.
        const int pending = sl_pending_count();
        EXPECT_EQ(dispatch_command(c.cmd(), k.pid), k.want);
        if (k.want == SL_OK) {
            // Accepted: the answer fields cleared, the command queued.
            EXPECT_EQ(c.get(CB_STATUS), 0u);
            EXPECT_EQ(c.get(CB_CONFIRM_COUNT), 0u);
            if (k.code != CMD_CANCEL) {
                EXPECT_EQ(sl_pending_count(), pending + 1);
            }
        } else {
            // A refusal is written into the block as well as returned, and leaves the queue as it
            // was.
            EXPECT_EQ(c.get(CB_STATUS), k.want);
            EXPECT_EQ(sl_pending_count(), pending);
        }
    }
}

TEST_F(Dispatch, AShortBlockIsRefusedWithoutAWrite) {
    Call& c = make(0, 60, 1024, 0);
    // Each byte holds its own index, so a write of zeros shows too, which it would not in the
    // zeroed block that make() returns.
    for (std::size_t i = 0; i < c.block.size(); ++i) c.block[i] = static_cast<std::uint8_t>(i);
    const std::vector<std::uint8_t> before = c.block;
    EXPECT_EQ(dispatch_command(c.cmd(), kClient), static_cast<std::uint32_t>(SL_BAD_BUFFER));
    EXPECT_EQ(c.block, before);
}

// Dispatch rewrites the block in place before queueing it, and the held worker leaves that result
// to be read here.
TEST_F(Dispatch, FirstListingsBecomeNextListingsFromIdZero) {
    struct Case {
        std::uint32_t first, next, field;
    };
    const Case cases[] = {
        {CMD_LIST_FIRST_COMPONENT, CMD_LIST_NEXT_COMPONENT, RQ_COMPONENT},
        {CMD_LIST_FIRST_GROUP, CMD_LIST_NEXT_GROUP, RQ_GROUP},
        {CMD_LIST_FIRST_ATTRIBUTE, CMD_LIST_NEXT_ATTRIBUTE, RQ_ATTRIBUTE},
    };
    for (const Case& k : cases) {
        Call& c = make(k.first, 96, 1024, good_);
        // Each id gets its own nonzero value, so the check below shows that just the listed kind's
        // id was zeroed: for groups, RQ_GROUP becomes 0 while the other two keep 1000 plus their
        // offset.
        for (std::uint32_t f : {RQ_COMPONENT, RQ_GROUP, RQ_ATTRIBUTE}) cb_put(c.block, f, 1000 + f);
        ASSERT_EQ(dispatch_command(c.cmd(), kClient), static_cast<std::uint32_t>(SL_OK));
        EXPECT_EQ(c.get(CB_COMMAND), k.next);
        for (std::uint32_t f : {RQ_COMPONENT, RQ_GROUP, RQ_ATTRIBUTE}) EXPECT_EQ(c.get(f), f == k.field ? 0u : 1000 + f) << f;
    }
    // A plain listing keeps its code and fields.
    Call& plain = make(CMD_LIST_NEXT_GROUP, 96, 1024, good_);
    // Nonzero, so that a reset wrongly applied to a next listing would show.
    cb_put(plain.block, RQ_GROUP, 5);
    ASSERT_EQ(dispatch_command(plain.cmd(), kClient), static_cast<std::uint32_t>(SL_OK));
    EXPECT_EQ(plain.get(CB_COMMAND), static_cast<std::uint32_t>(CMD_LIST_NEXT_GROUP));
    EXPECT_EQ(plain.get(RQ_GROUP), 5u);
}

}  // namespace
