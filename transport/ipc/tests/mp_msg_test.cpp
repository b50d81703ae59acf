// Message queues and segments: names, the mapping's bytes, full queues, two real
// processes, a holder killed with the mutex held, bodies nobody collected, and
// entries written by a hostile peer.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "transport/comm/snmp_comm.h"
#include "transport/ipc/snmp_mp_msg.h"
#include "transport/ipc/snmp_mp_shm.h"
#include "transport/ipc/tests/ipc_test_util.h"

namespace {

using namespace std::chrono_literals;

// A read-write view of a queue object, as another process of the same user has it.
struct object_view {
    std::uint8_t* p = nullptr;
    std::size_t size = 0;
    object_view(const std::string& shm_name, std::size_t n) : size(n) {
        int fd = ::shm_open(shm_name.c_str(), O_RDWR, 0);
        if (fd < 0) return;
        void* m = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (m != MAP_FAILED) p = static_cast<std::uint8_t*>(m);
    }
    ~object_view() {
        if (p) ::munmap(p, size);
    }
    zel::bytes_mut bytes() const { return {p, size}; }
    std::uint32_t u32(std::size_t off) const { return zel::get_le32(bytes(), off).value_or(0xDEAD); }
    std::int32_t i32(std::size_t off) const { return static_cast<std::int32_t>(u32(off)); }
};

std::size_t entry(std::size_t i) { return 12 + 64 * i; }

std::vector<unsigned char> message(std::uint32_t key, std::size_t size, unsigned char fill) {
    std::vector<unsigned char> m(size, fill);
    zel::put_le32(m, 0, key);
    return m;
}

class MsgQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        ipctest::use_private_namespace();
        set_snmp_comm_debug(0);
        ASSERT_EQ(snmp_mp_init_msg(), 0);
    }
    void TearDown() override {
        for (snmp_mp_msg_queue& q : made_) snmp_mp_delete_msg_queue(&q);
        ipctest::remove_all_objects();
    }
    snmp_mp_msg_queue& make(int index) {
        made_.emplace_back();
        EXPECT_EQ(snmp_mp_create_msg_queue(index, &made_.back()), 0);
        return made_.back();
    }
    std::string mapping(int index) {
        return snmp_mp_object_name(snmp_mp_public_queue_name(index), "QueueFileMapping");
    }
    std::deque<snmp_mp_msg_queue> made_;   // references stay valid as it grows
};

TEST_F(MsgQueueTest, NamesKeepTheirPartsJoinedForShmOpen) {
    const std::string ns = std::getenv("ZEL_SHM_NAMESPACE");
    EXPECT_EQ(snmp_mp_public_queue_name(1), "snmp_msg/public/1");
    EXPECT_EQ(snmp_mp_public_queue_name(-3), "snmp_msg/public/-3");
    EXPECT_EQ(snmp_mp_private_queue_name(4000000000u, 7), "snmp_msg/private/4000000000/7");
    EXPECT_EQ(snmp_mp_object_name("snmp_msg/public/1", "QueueMutex"), "/" + ns + ".snmp_msg.public.1.QueueMutex");
    EXPECT_EQ(snmp_mp_body_name(snmp_mp_body_kind::segment, 12, 34), "/" + ns + ".snmp_shm.12.34.SharedSegment");

    // Private queues of this process count from 0; each has its own objects.
    snmp_mp_msg_queue& a = make(0);
    snmp_mp_msg_queue& b = make(0);
    EXPECT_EQ(a.index, 0);
    EXPECT_EQ(b.index, 1);
    EXPECT_EQ(a.owner_id, b.owner_id);
    EXPECT_NE(a.owner_id, 0u);
    EXPECT_EQ(a.owner_pid, static_cast<std::uint32_t>(::getpid()));
    const std::string pfx = ns + ".snmp_msg.private." + std::to_string(a.owner_id);
    for (const char* part : {".0.QueueMutex", ".0.QueueSemaphore", ".0.QueueFileMapping", ".0.QueueBell",
                             ".1.QueueFileMapping"})
        EXPECT_EQ(ipctest::objects(pfx + part).size(), 1u) << part;
}

TEST_F(MsgQueueTest, ObjectModesFollowTheConfiguredGroup) {
    const group* daemon = getgrnam("daemon");
    ASSERT_NE(daemon, nullptr);
    struct {
        const char* group;
        mode_t mode;
        gid_t gid;
    } cases[] = {{nullptr, 0600, getegid()}, {"daemon", 0660, daemon->gr_gid}, {"no-such-group-zel", 0600, getegid()}};
    int index = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group ? c.group : "(none)");
        if (c.group) setenv("ZEL_SHM_GROUP", c.group, 1);
        else unsetenv("ZEL_SHM_GROUP");
        make(++index);
        for (const char* part : {"QueueMutex", "QueueSemaphore", "QueueFileMapping", "QueueBell"}) {
            struct stat st{};
            ASSERT_EQ(::stat(("/dev/shm" + snmp_mp_object_name(snmp_mp_public_queue_name(index), part)).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, c.mode) << part;
            EXPECT_EQ(st.st_gid, c.gid) << part;
        }
    }
    unsetenv("ZEL_SHM_GROUP");
}

TEST_F(MsgQueueTest, PrivateNameTableHoldsTwentyFiveOwners) {
    std::string name;
    int seq = -1;
    for (std::uint32_t owner = 1; owner <= 25; ++owner) ASSERT_EQ(get_private_queue_name(owner, &name, &seq), 0);
    EXPECT_EQ(get_private_queue_name(26, &name, &seq), SNMP_MP_OUT_OF_RESOURCES);
    ASSERT_EQ(get_private_queue_name(3, &name, &seq), 0);   // a known owner still gets its next name
    EXPECT_EQ(name, "snmp_msg/private/3/1");
    EXPECT_EQ(seq, 1);
    ASSERT_EQ(snmp_mp_init_msg(), 0);   // start-up frees the slots
    EXPECT_EQ(get_private_queue_name(26, &name, &seq), 0);
    EXPECT_EQ(name, "snmp_msg/private/26/0");
}

TEST_F(MsgQueueTest, MappingBytesFollowEveryChange) {
    snmp_mp_msg_queue& q = make(41);
    object_view v(mapping(41), SNMP_MP_QUEUE_MAP_SIZE);
    ASSERT_NE(v.p, nullptr);
    EXPECT_EQ(v.u32(0), 0u);
    EXPECT_EQ(v.i32(4), -1);
    EXPECT_EQ(v.i32(8), -1);
    EXPECT_EQ(v.i32(entry(255) + 0), -1);
    EXPECT_EQ(v.i32(entry(255) + 4), -1);

    snmp_mp_msg_queue dest;
    ASSERT_EQ(snmp_mp_obtain_msg_queue(41, &dest), 0);
    const std::uint32_t keys[] = {0x30000001, 0x30000002, 0x30000001};
    const std::size_t sizes[] = {8, 36, 28};
    for (int i = 0; i < 3; ++i) {
        auto m = message(keys[i], sizes[i], static_cast<unsigned char>(0xA0 + i));
        ASSERT_EQ(snmp_mp_send_msg(&dest, m.data(), static_cast<int>(m.size())), 0);
    }
    struct {
        std::int32_t next, prev;
        std::uint32_t key;
        std::size_t size;
    } expect[] = {{1, -1, keys[0], 8}, {2, 0, keys[1], 36}, {-1, 1, keys[2], 28}};
    EXPECT_EQ(v.u32(0), 3u);
    EXPECT_EQ(v.i32(4), 0);
    EXPECT_EQ(v.i32(8), 2);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(v.i32(entry(i) + 0), expect[i].next);
        EXPECT_EQ(v.i32(entry(i) + 4), expect[i].prev);
        EXPECT_EQ(v.u32(entry(i) + 8), expect[i].key);
        EXPECT_EQ(v.u32(entry(i) + 12), 12u);                                   // the envelope
        EXPECT_EQ(v.u32(entry(i) + 16), static_cast<std::uint32_t>(::getpid()));  // sender
        EXPECT_NE(v.u32(entry(i) + 20), 0u);                                    // body handle
        EXPECT_EQ(v.u32(entry(i) + 24), expect[i].size);
        for (std::size_t b = 28; b < 64; ++b) EXPECT_EQ(v.p[entry(i) + b], 0) << b;
    }
    EXPECT_EQ(ipctest::objects("MessageBody").size(), 3u);

    // A keyed receive takes the middle entry; the chain closes over it and the freed
    // entry is all zero with both links -1.
    unsigned char buf[36];
    int size = sizeof buf;
    ASSERT_EQ(snmp_mp_recv_msg_for_type(&q, keys[1], 0, buf, &size), 0);
    EXPECT_EQ(size, 36);
    EXPECT_EQ(buf[35], 0xA1);
    EXPECT_EQ(v.u32(0), 2u);
    EXPECT_EQ(v.i32(entry(0) + 0), 2);
    EXPECT_EQ(v.i32(entry(2) + 4), 0);
    EXPECT_EQ(v.i32(entry(1) + 0), -1);
    EXPECT_EQ(v.i32(entry(1) + 4), -1);
    for (std::size_t b = 8; b < 64; ++b) EXPECT_EQ(v.p[entry(1) + b], 0) << b;
    EXPECT_EQ(ipctest::objects("MessageBody").size(), 2u);   // taken bodies are gone

    // The next send takes the lowest free entry, and is chained last.
    auto m = message(0x30000009, 8, 0xEE);
    ASSERT_EQ(snmp_mp_send_msg(&dest, m.data(), 8), 0);
    EXPECT_EQ(v.i32(8), 1);
    EXPECT_EQ(v.i32(entry(2) + 0), 1);
    EXPECT_EQ(v.i32(entry(1) + 4), 2);

    // Any-key receives come out in arrival order.
    for (std::uint32_t want : {keys[0], keys[2], 0x30000009u}) {
        size = sizeof buf;
        ASSERT_EQ(snmp_mp_recv_msg(&q, 0, buf, &size), 0);
        EXPECT_EQ(*zel::get_le32(zel::bytes_view(buf, 4), 0), want);
    }
    EXPECT_EQ(v.u32(0), 0u);
    EXPECT_EQ(v.i32(4), -1);
    EXPECT_EQ(v.i32(8), -1);
}

TEST_F(MsgQueueTest, ReceiveOutcomes) {
    snmp_mp_msg_queue& q = make(42);
    snmp_mp_msg_queue dest;
    ASSERT_EQ(snmp_mp_obtain_msg_queue(42, &dest), 0);
    unsigned char buf[36];
    int size = sizeof buf;

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(snmp_mp_recv_msg(&q, 200, buf, &size), SNMP_MP_RECV_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);

    // No entry with the key: refused, and what is there stays queued and counted.
    auto m = message(0x30000005, 8, 1);
    ASSERT_EQ(snmp_mp_send_msg(&dest, m.data(), 8), 0);
    EXPECT_EQ(snmp_mp_recv_msg_for_type(&q, 0x30000006, 0, buf, &size), -7);
    size = sizeof buf;
    EXPECT_EQ(snmp_mp_recv_msg_for_type(&q, 0x30000005, 0, buf, &size), 0);

    // A message larger than the buffer is refused.
    auto big = message(0x30000005, 40, 2);
    ASSERT_EQ(snmp_mp_send_msg(&dest, big.data(), 40), 0);
    size = sizeof buf;
    EXPECT_EQ(snmp_mp_recv_msg(&q, 0, buf, &size), -10);

    // Sends that cannot be queued: no key, too short, a queue nobody owns.
    auto zero = message(0, 8, 0);
    EXPECT_EQ(snmp_mp_send_msg(&dest, zero.data(), 8), SNMP_MP_UNKNOWN_ERROR);
    EXPECT_EQ(snmp_mp_send_msg(&dest, m.data(), 3), SNMP_MP_UNKNOWN_ERROR);
    snmp_mp_msg_queue none;
    EXPECT_EQ(snmp_mp_obtain_msg_queue(43, &none), SNMP_MP_UNKNOWN_ERROR);
    EXPECT_TRUE(ipctest::objects("MessageBody").empty());
}

TEST_F(MsgQueueTest, FullQueueRefusesWithoutBlocking) {
    snmp_mp_msg_queue& q = make(44);
    snmp_mp_msg_queue dest;
    ASSERT_EQ(snmp_mp_obtain_msg_queue(44, &dest), 0);
    for (std::uint32_t i = 1; i <= 256; ++i) {
        auto m = message(i, 8, 0);
        ASSERT_EQ(snmp_mp_send_msg(&dest, m.data(), 8), 0) << i;
    }
    auto m = message(999, 8, 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(snmp_mp_send_msg(&dest, m.data(), 8), SNMP_MP_UNKNOWN_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(ipctest::objects("MessageBody").size(), 256u);   // the refused body is not left behind
    unsigned char buf[36];
    for (std::uint32_t i = 1; i <= 256; ++i) {
        int size = sizeof buf;
        ASSERT_EQ(snmp_mp_recv_msg(&q, 0, buf, &size), 0);
        ASSERT_EQ(*zel::get_le32(zel::bytes_view(buf, 4), 0), i);
    }
    int size = sizeof buf;
    EXPECT_EQ(snmp_mp_recv_msg(&q, 0, buf, &size), SNMP_MP_RECV_TIMEOUT);
}

TEST_F(MsgQueueTest, TwoProcessesAndAReceiverThatSleeps) {
    snmp_mp_msg_queue& q = make(45);
    ipctest::ready_pipe go;
    pid_t child = ipctest::spawn_child([&] {
        snmp_mp_msg_queue dest;
        if (snmp_mp_obtain_msg_queue(45, &dest) != 0) return 1;
        go.wait();
        for (std::uint32_t i = 1; i <= 50; ++i) {
            auto m = message(0x30000000 + i, 36, static_cast<unsigned char>(i));
            if (snmp_mp_send_msg(&dest, m.data(), 36) != 0) return 2;
        }
        return 0;
    });
    go.signal();
    unsigned char buf[36];
    for (std::uint32_t i = 1; i <= 50; ++i) {
        int size = sizeof buf;
        ASSERT_EQ(snmp_mp_recv_msg(&q, 10000, buf, &size), 0) << i;
        EXPECT_EQ(buf[35], i);
    }
    EXPECT_EQ(ipctest::wait_child(child), 0);
    EXPECT_TRUE(ipctest::objects("MessageBody").empty());
}

TEST_F(MsgQueueTest, HolderKilledWithTheMutexGivesAbandonedAndARepairedQueue) {
    snmp_mp_msg_queue& q = make(46);
    snmp_mp_msg_queue dest;
    ASSERT_EQ(snmp_mp_obtain_msg_queue(46, &dest), 0);
    for (std::uint32_t k : {11u, 12u, 13u}) {
        auto m = message(k, 8, 0);
        ASSERT_EQ(snmp_mp_send_msg(&dest, m.data(), 8), 0);
    }
    // The child takes the mutex, starts unchaining the first entry (the header now
    // points past it, its neighbour still back at it) and is killed there.
    ipctest::ready_pipe held;
    pid_t child = ipctest::spawn_child([&] {
        object_view mx(snmp_mp_object_name(snmp_mp_public_queue_name(46), "QueueMutex"), 64);
        object_view map(mapping(46), SNMP_MP_QUEUE_MAP_SIZE);
        if (!mx.p || !map.p) return 1;
        pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(mx.p));
        zel::put_le32(map.bytes(), 4, 1);
        zel::put_le32(map.bytes(), 0, 77);   // a count that is wrong
        held.signal();
        ::pause();
        return 0;
    });
    ASSERT_TRUE(held.wait());
    ::kill(child, SIGKILL);
    EXPECT_EQ(ipctest::wait_child(child), 128 + SIGKILL);

    unsigned char buf[36];
    int size = sizeof buf;
    EXPECT_EQ(snmp_mp_recv_msg(&q, 5000, buf, &size), SNMP_MP_RECV_ABANDONED);
    object_view v(mapping(46), SNMP_MP_QUEUE_MAP_SIZE);
    // The chain as the dead holder left it (12, 13) plus the entry it lost (11).
    EXPECT_EQ(v.u32(0), 3u);
    EXPECT_EQ(v.i32(4), 1);
    EXPECT_EQ(v.i32(entry(1) + 4), -1);
    EXPECT_EQ(v.i32(8), 0);
    std::vector<std::uint32_t> got;
    for (;;) {
        size = sizeof buf;
        if (snmp_mp_recv_msg(&q, 0, buf, &size) != 0) break;
        got.push_back(*zel::get_le32(zel::bytes_view(buf, 4), 0));
    }
    EXPECT_EQ(got, (std::vector<std::uint32_t>{12, 13, 11}));
    // The mutex works again and the semaphore counts what is queued.
    auto m = message(14, 8, 0);
    ASSERT_EQ(snmp_mp_send_msg(&dest, m.data(), 8), 0);
    size = sizeof buf;
    EXPECT_EQ(snmp_mp_recv_msg(&q, 0, buf, &size), 0);
    size = sizeof buf;
    EXPECT_EQ(snmp_mp_recv_msg(&q, 0, buf, &size), SNMP_MP_RECV_TIMEOUT);
}

TEST_F(MsgQueueTest, BodiesNobodyCollectsAreRemoved) {
    // A sender that ends before its message is taken: the receive fails as the
    // sender is gone, and the sweep of a later start removes its bodies.
    make(47);
    snmp_mp_msg_queue* q = &made_.back();
    pid_t child = ipctest::spawn_child([] {
        snmp_mp_msg_queue dest;
        if (snmp_mp_obtain_msg_queue(47, &dest) != 0) return 1;
        for (std::uint32_t k : {1u, 2u}) {
            auto m = message(k, 8, 0);
            if (snmp_mp_send_msg(&dest, m.data(), 8) != 0) return 2;
        }
        return 0;
    });
    ASSERT_EQ(ipctest::wait_child(child), 0);
    EXPECT_EQ(ipctest::objects("MessageBody").size(), 2u);
    unsigned char buf[36];
    int size = sizeof buf;
    EXPECT_EQ(snmp_mp_recv_msg(q, 0, buf, &size), -8);
    snmp_mp_sweep_orphan_bodies();
    EXPECT_TRUE(ipctest::objects("MessageBody").empty());

    // Entries still queued when the owner deletes its queue take their bodies along.
    snmp_mp_msg_queue dest;
    ASSERT_EQ(snmp_mp_obtain_msg_queue(47, &dest), 0);
    auto m = message(5, 8, 0);
    ASSERT_EQ(snmp_mp_send_msg(&dest, m.data(), 8), 0);
    EXPECT_EQ(ipctest::objects("MessageBody").size(), 1u);
    snmp_mp_delete_msg_queue(q);
    EXPECT_TRUE(ipctest::objects("").empty());
    // Sending to the deleted queue fails instead of leaving a body for nobody.
    EXPECT_EQ(snmp_mp_send_msg(&dest, m.data(), 8), SNMP_MP_UNKNOWN_ERROR);
    EXPECT_TRUE(ipctest::objects("").empty());
}

TEST_F(MsgQueueTest, OwnerGoneMeansNoQueue) {
    // A public queue whose owner died leaves its objects; nobody listens on the bell,
    // so opening it fails at once rather than queueing into the void.
    ipctest::ready_pipe made;
    pid_t child = ipctest::spawn_child([&] {
        snmp_mp_msg_queue own, priv;
        if (snmp_mp_create_msg_queue(48, &own) != 0 || snmp_mp_create_msg_queue(0, &priv) != 0) return 1;
        made.signal();
        ::pause();
        return 0;
    });
    ASSERT_TRUE(made.wait());
    snmp_mp_msg_queue dest;
    EXPECT_EQ(snmp_mp_obtain_msg_queue(48, &dest), 0);
    // While its owner lives, nobody else takes the queue over.
    snmp_mp_msg_queue rival;
    EXPECT_EQ(snmp_mp_create_msg_queue(48, &rival), SNMP_MP_UNKNOWN_ERROR);
    auto hello = message(3, 8, 0);
    EXPECT_EQ(snmp_mp_send_msg(&dest, hello.data(), 8), 0);   // the owner's queue still works
    ::kill(child, SIGKILL);
    ipctest::wait_child(child);
    auto m = message(1, 8, 0);
    EXPECT_EQ(snmp_mp_send_msg(&dest, m.data(), 8), SNMP_MP_UNKNOWN_ERROR);
    snmp_mp_msg_queue again;
    EXPECT_EQ(snmp_mp_obtain_msg_queue(48, &again), SNMP_MP_UNKNOWN_ERROR);
    // The dead owner's private queue is swept; the public one waits for a new owner.
    EXPECT_EQ(ipctest::objects(".private.").size(), 4u);
    snmp_mp_sweep_orphan_bodies();
    EXPECT_TRUE(ipctest::objects(".private.").empty());
    EXPECT_EQ(ipctest::objects(".public.48.").size(), 4u);
    // A new owner takes the name over with a fresh queue.
    snmp_mp_msg_queue& q = make(48);
    ASSERT_EQ(snmp_mp_obtain_msg_queue(48, &again), 0);
    ASSERT_EQ(snmp_mp_send_msg(&again, m.data(), 8), 0);
    unsigned char buf[36];
    int size = sizeof buf;
    EXPECT_EQ(snmp_mp_recv_msg(&q, 0, buf, &size), 0);
}

TEST_F(MsgQueueTest, HostileEntriesNeverHoldOrCrashTheReceiver) {
    snmp_mp_msg_queue& q = make(49);
    snmp_mp_msg_queue dest;
    ASSERT_EQ(snmp_mp_obtain_msg_queue(49, &dest), 0);
    object_view v(mapping(49), SNMP_MP_QUEUE_MAP_SIZE);
    std::mt19937 rng(1234);
    unsigned char buf[36];
    const std::uint32_t me = static_cast<std::uint32_t>(::getpid());
    for (int round = 0; round < 300; ++round) {
        // A peer with write access scribbles header and entries: loops, wild indexes,
        // long lengths, envelopes naming bodies that do not exist or other processes.
        const int writes = 1 + static_cast<int>(rng() % 12);
        for (int w = 0; w < writes; ++w) {
            const std::size_t off = (rng() % (SNMP_MP_QUEUE_MAP_SIZE / 4)) * 4;
            std::uint32_t val;
            switch (rng() % 5) {
                case 0: val = rng() % 300; break;
                case 1: val = 0xFFFFFFFFu; break;
                case 2: val = me; break;
                case 3: val = 12; break;
                default: val = rng(); break;
            }
            zel::put_le32(v.bytes(), off, val);
        }
        if (round % 3 == 0) {
            auto m = message(0x30000000 + static_cast<std::uint32_t>(round), 8, 0);
            snmp_mp_send_msg(&dest, m.data(), 8);   // may be refused: the queue may look full
        }
        for (int r = 0; r < 3; ++r) {
            int size = sizeof buf;
            const int rc = (r == 0) ? snmp_mp_recv_msg(&q, 0, buf, &size)
                                    : snmp_mp_recv_msg_for_type(&q, rng() % 4, 0, buf, &size);
            ASSERT_LE(rc, 0);
            if (rc == 0) {
                ASSERT_LE(size, 36);
            }
        }
    }
    // Once the scribbling stops the queue is usable again after a reset by its owner.
    ASSERT_EQ(snmp_mp_delete_msg_queue(&q), 0);
    snmp_mp_msg_queue& q2 = make(49);
    snmp_mp_msg_queue d2;
    ASSERT_EQ(snmp_mp_obtain_msg_queue(49, &d2), 0);
    auto m = message(7, 8, 0);
    ASSERT_EQ(snmp_mp_send_msg(&d2, m.data(), 8), 0);
    int size = sizeof buf;
    EXPECT_EQ(snmp_mp_recv_msg(&q2, 1000, buf, &size), 0);
}

TEST(ShmSegment, HandOverToAnotherProcessAndCleanUp) {
    ipctest::use_private_namespace();
    ASSERT_EQ(snmp_mp_init_shm(), 0);
    snmp_mp_shm seg;
    ASSERT_EQ(snmp_mp_create_shm(0, 5000, &seg), 0);
    ASSERT_NE(seg.view, nullptr);
    std::memset(seg.view, 0x5A, 5000);
    std::uint8_t desc[20];
    ASSERT_TRUE(snmp_mp_put_shm_desc(desc, 0, seg));
    EXPECT_EQ(*zel::get_le32(zel::bytes_view(desc), 4), 5000u);
    EXPECT_EQ(*zel::get_le32(zel::bytes_view(desc), 12), 0u);   // no address crosses
    EXPECT_EQ(*zel::get_le32(zel::bytes_view(desc), 16), static_cast<std::uint32_t>(::getpid()));
    ASSERT_EQ(snmp_mp_give_shm(&seg, 1), 0);
    snmp_mp_close_shm_view(&seg);
    EXPECT_EQ(ipctest::objects("SharedSegment").size(), 1u);

    pid_t child = ipctest::spawn_child([&] {
        snmp_mp_shm got;
        snmp_mp_get_shm_desc(zel::bytes_view(desc), 0, got);
        auto* p = static_cast<unsigned char*>(snmp_mp_obtain_shm(&got));
        if (p == nullptr) return 1;
        for (int i = 0; i < 5000; ++i)
            if (p[i] != 0x5A) return 2;
        snmp_mp_shm again;   // taken over once: a second take finds nothing
        snmp_mp_get_shm_desc(zel::bytes_view(desc), 0, again);
        if (snmp_mp_obtain_shm(&again) != nullptr) return 3;
        return snmp_mp_delete_shm(&got) == 0 ? 0 : 4;
    });
    EXPECT_EQ(ipctest::wait_child(child), 0);
    EXPECT_TRUE(ipctest::objects("SharedSegment").empty());

    // A segment that was never handed over goes with its delete.
    snmp_mp_shm own;
    ASSERT_EQ(snmp_mp_create_shm(0, 10, &own), 0);
    ASSERT_EQ(snmp_mp_delete_shm(&own), 0);
    EXPECT_EQ(own.handle, 0xFFFFFFFFu);
    EXPECT_EQ(own.view, nullptr);
    EXPECT_TRUE(ipctest::objects("SharedSegment").empty());
    ipctest::remove_all_objects();
}

}  // namespace
