// Message queues over shm_open objects (layout and invariants in snmp_mp_msg.h).
#include "transport/ipc/snmp_mp_msg.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "platform/unique_fd.h"
#include "transport/comm/snmp_comm_log.h"

namespace {

constexpr const char* MOD = SNMP_COMM_MOD_MP_MSG;
// The size is the same in every process that uses a queue, since open_object refuses an object
// whose size is not exactly the expected one. The assertions below stop the build where a mutex or
// semaphore would not fit.
constexpr std::size_t kLockObjectSize = 64;   // holds a pthread_mutex_t / sem_t
constexpr const char* kShmDir = "/dev/shm";   // where glibc's shm_open keeps its objects

static_assert(sizeof(pthread_mutex_t) <= kLockObjectSize);
static_assert(sizeof(sem_t) <= kLockObjectSize);
// Both sides of a queue must agree on this size: open_object compares it with the size of the
// peer's mapping. A changed header or entry therefore cuts off processes built with the old
// layout, and this assertion makes such a change a deliberate one.
static_assert(SNMP_MP_QUEUE_MAP_SIZE == 16396);

using clock = std::chrono::steady_clock;

// ---- Layer state ----

struct name_slot {
    // One slot counts the private queues of one owner. The sequence is the number the next queue
    // of that owner gets, and it starts again at 0 when a free slot is claimed.
    bool in_use = false;
    std::uint32_t owner = 0;
    int sequence = 0;
};

// This is plain data without a lock, unlike the atomic counters below, so starting the layer and
// creating queues must not run in two threads at once. After a fork the child holds a copy with
// the parent's pid, which is how ensure_started and snmp_mp_init_msg notice that it is stale.
struct mp_state {
    bool started = false;
    std::uint32_t thread_id = 0;   // owner id of this process's private queues
    std::uint32_t pid = 0;
    name_slot slots[SNMP_MP_NAME_SLOTS];
};

mp_state& state() {
    static mp_state s;
    return s;
}

std::atomic<std::uint32_t> g_body_handle{0};
// Numbers the queue references of this process. It goes out as the last field of a queue
// descriptor and into the receive trace, and snmp_mp_get_queue_desc drops it because it has no
// meaning in another process.
std::atomic<std::uint32_t> g_ref_token{0};

// Cached process id, with 0 for "not asked yet". The fork handler sets it back to 0 in the child,
// as a stale value would make the child use the parent's names for its bodies.
std::atomic<std::uint32_t> g_own_pid{0};

// Closed by the next receive (one receiving thread per process, as the layer says).
constexpr int kDeferredMax = 16;
// Descriptors of message bodies that were already read. Their names are normally unlinked by then,
// so closing the descriptor is what frees the memory, and that work moves to the start of the next
// receive. The array has no lock and belongs to the receiving thread.
int g_deferred[kDeferredMax];
int g_deferred_count = 0;
void forget_own_pid() { g_own_pid.store(0); }

}  // namespace

void snmp_mp_defer_close(int fd) {
    if (fd < 0) return;
    // With 16 descriptors waiting the new one is closed at once, so the list cannot overflow and
    // no descriptor is lost. A negative descriptor was ignored above.
    if (g_deferred_count == kDeferredMax) {
        ::close(fd);
        return;
    }
    g_deferred[g_deferred_count++] = fd;
}

void snmp_mp_close_deferred() {
    while (g_deferred_count > 0) ::close(g_deferred[--g_deferred_count]);
}

std::uint32_t snmp_mp_own_pid() {
    std::uint32_t p = g_own_pid.load(std::memory_order_relaxed);
    if (p == 0) {
        // The static makes the registration happen once. Handlers registered with pthread_atfork
        // are inherited, so a child of the child is covered too without registering again.
        static const bool hooked = pthread_atfork(nullptr, nullptr, forget_own_pid) == 0;
        (void)hooked;
        p = static_cast<std::uint32_t>(::getpid());
        g_own_pid.store(p, std::memory_order_relaxed);
    }
    return p;
}

namespace {

// A child made by fork starts the layer afresh: its queues need names of their own
// and its bodies its own process id.
bool ensure_started() {
    mp_state& s = state();
    // Resetting the whole state clears `started`, so the next line runs snmp_mp_init_msg, which
    // records the child's own thread id and pid. Without this the child would hand out private
    // queue names under the parent's owner id.
    if (s.started && s.pid != snmp_mp_own_pid()) s = mp_state{};
    return s.started || snmp_mp_init_msg() == SNMP_MP_OK;
}

// The namespace prefix ("" or "<ns>."); a value with characters shm_open names
// cannot carry is ignored.
std::string name_space() {
    const char* ns = std::getenv("ZEL_SHM_NAMESPACE");
    // Unset, empty and longer than 64 characters all mean no prefix. A dot is refused as well,
    // because dots separate the parts of an object name: "t1" gives "t1.", while "a.b" gives no
    // prefix at all.
    if (ns == nullptr || *ns == '\0' || std::strlen(ns) > 64) return {};
    for (const char* p = ns; *p; ++p)
        if (!(std::isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '-')) return {};
    return std::string(ns) + ".";
}

// Turns a path into a single shm_open name, which may hold no slash after the first. With the
// namespace "t1", "snmp_msg/public/3/QueueMutex" becomes "/t1.snmp_msg.public.3.QueueMutex". The
// sweep takes these names apart again, so both must change together.
std::string join_for_shm(const std::string& path) {
    std::string out = "/" + name_space();
    for (char c : path) out += (c == '/') ? '.' : c;
    return out;
}

}  // namespace

// ---- Process-side objects of one queue ----

struct snmp_mp_queue_ref {
    // The queue name without object part or namespace; the names of the four objects are derived
    // from it whenever they are opened or removed.
    std::string name;
    bool owner = false;
    std::uint32_t token = 0;
    // A sender running as root gives the message body to this user, so that the receiver can open
    // it.
    uid_t uid = 0;                       // the queue's owner (from the mapping)
    pthread_mutex_t* mutex = nullptr;    // inside the QueueMutex object
    sem_t* sem = nullptr;                // inside the QueueSemaphore object
    std::uint8_t* map = nullptr;         // the QueueFileMapping view
    unique_fd bell;                      // owner: the FIFO's read side; peer: its write side
    // Copies of a queue descriptor share one reference. When one of them is deleted the flag makes
    // usable_ref refuse the others, whose pointers would otherwise lead into unmapped memory.
    bool closed = false;
    std::uint32_t creator_pid = 0;

    zel::bytes_mut view() const { return {map, SNMP_MP_QUEUE_MAP_SIZE}; }

    // May run twice, by an explicit delete and again from the destructor: the pointers are nulled,
    // so the second run does nothing. The mutex and semaphore are unmapped but not destroyed,
    // because other processes may still have them mapped.
    void unmap() {
        if (mutex) ::munmap(mutex, kLockObjectSize);
        if (sem) ::munmap(sem, kLockObjectSize);
        if (map) ::munmap(map, SNMP_MP_QUEUE_MAP_SIZE);
        mutex = nullptr;
        sem = nullptr;
        map = nullptr;
        bell.reset();
        closed = true;
    }
    ~snmp_mp_queue_ref() { unmap(); }
};

namespace {

// ---- Queue mapping accessors (little-endian, bounds-checked) ----

std::size_t entry_off(std::size_t i) { return SNMP_MP_HEADER_SIZE + i * SNMP_MP_ENTRY_SIZE; }

// A read outside the mapping yields 0 rather than an error. Since 0 is also a valid entry index,
// indexes taken from the mapping go through valid_index before they are used to compute an offset.
std::int32_t get_i32(zel::bytes_mut v, std::size_t off) {
    return static_cast<std::int32_t>(zel::get_le32(v, off).value_or(0));
}
void put_i32(zel::bytes_mut v, std::size_t off, std::int32_t x) {
    zel::put_le32(v, off, static_cast<std::uint32_t>(x));
}
std::uint32_t get_u32(zel::bytes_mut v, std::size_t off) { return zel::get_le32(v, off).value_or(0); }

// An entry holds the next index at offset 0, the previous at 4, the key at 8, the data length at
// 12 and the data from 16. Key 0 marks it free. The links need -1 as their empty value, because
// the zeros left by memset would point at entry 0.
void clear_entry(zel::bytes_mut v, std::size_t i) {
    std::memset(v.data() + entry_off(i), 0, SNMP_MP_ENTRY_SIZE);
    put_i32(v, entry_off(i) + 0, -1);
    put_i32(v, entry_off(i) + 4, -1);
}

// The header holds the entry count at offset 0, the first index at 4 and the last at 8. An empty
// queue is count 0 with both ends -1, and the semaphore must then stand at 0 as well.
void reset_queue(zel::bytes_mut v) {
    zel::put_le32(v, 0, 0);
    put_i32(v, 4, -1);
    put_i32(v, 8, -1);
    for (std::size_t i = 0; i < SNMP_MP_QUEUE_ENTRIES; ++i) clear_entry(v, i);
}

bool valid_index(std::int32_t i) { return i >= 0 && static_cast<std::size_t>(i) < SNMP_MP_QUEUE_ENTRIES; }

// Rebuilds a consistent queue after a holder died in the middle of a change: the
// chain is followed from `first` as long as it is sound, entries with a key that it
// missed are appended in index order, every other entry is cleared, and the count,
// the ends and the semaphore (less the `held` units a caller took) are set again.
void queue_repair(snmp_mp_queue_ref& q, int held) {
    zel::bytes_mut v = q.view();
    bool in_chain[SNMP_MP_QUEUE_ENTRIES] = {};
    std::vector<std::int32_t> order;
    // The mapping can hold anything after a crash, so an entry counts when its index is in range,
    // it was not seen before, it has a key and its length fits. The "not seen before" test is also
    // what ends the walk when the links form a loop.
    auto usable = [&](std::int32_t i) {
        return valid_index(i) && !in_chain[i] && get_u32(v, entry_off(i) + 8) != 0 &&
               get_u32(v, entry_off(i) + 12) <= SNMP_MP_ENTRY_DATA;
    };
    for (std::int32_t i = get_i32(v, 4); usable(i); i = get_i32(v, entry_off(i))) {
        in_chain[i] = true;
        order.push_back(i);
    }
    // put_entry writes the key before it links the entry, so a sender killed in between leaves a
    // keyed entry outside the chain, and this pass appends it. Such entries come in index order,
    // since their order of arrival is no longer known.
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(SNMP_MP_QUEUE_ENTRIES); ++i) {
        if (in_chain[i]) continue;
        if (usable(i)) {
            in_chain[i] = true;
            order.push_back(i);
        } else {
            clear_entry(v, static_cast<std::size_t>(i));
        }
    }
    // Both links are written anew from the collected order. For the order 3, 7 entry 3 gets
    // previous -1 and next 7, entry 7 gets previous 3 and next -1, and the header becomes count 2,
    // first 3, last 7.
    for (std::size_t k = 0; k < order.size(); ++k) {
        put_i32(v, entry_off(order[k]) + 4, k == 0 ? -1 : order[k - 1]);
        put_i32(v, entry_off(order[k]) + 0, k + 1 == order.size() ? -1 : order[k + 1]);
    }
    zel::put_le32(v, 0, static_cast<std::uint32_t>(order.size()));
    put_i32(v, 4, order.empty() ? -1 : order.front());
    put_i32(v, 8, order.empty() ? -1 : order.back());
    // A sender that died after linking its entry but before sem_post leaves, say, 3 entries and a
    // semaphore of 2; with `held` 0 one unit is posted. A receiver that has already taken a unit
    // passes 1, so the target is 2, and it puts its own unit back afterwards.
    const int want = static_cast<int>(order.size()) - held;
    int have = 0;
    sem_getvalue(q.sem, &have);
    while (have > want && sem_trywait(q.sem) == 0) --have;
    while (have < want && sem_post(q.sem) == 0) ++have;
    SNMP_COMM_TRACE(SNMP_COMM_DEBUG_IPC, MOD, "queue %s repaired after its holder died: %zu entries\n",
                    q.name.c_str(), order.size());
}

enum class lock_result { locked, abandoned, timed_out, failed };

// pthread_mutex_timedlock wants an absolute CLOCK_REALTIME time, while deadlines here are on the
// steady clock, so the time left is added to the present. The nanoseconds may carry: 0.9 s past
// the second plus 1.3 s left gives 1.2 s of fraction, so tv_sec grows by 2 and tv_nsec is
// 200000000. The deadline must be set, as it is dereferenced unchecked.
timespec realtime_deadline(const std::optional<clock::time_point>& deadline) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - clock::now()).count();
    if (left < 0) left = 0;
    long long ns = ts.tv_nsec + left % 1000000000LL;
    ts.tv_sec += static_cast<time_t>(left / 1000000000LL + ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return ts;
}

// Locks the queue mutex. An abandoned mutex (its holder died) is repaired and
// made consistent; the caller then holds it and learns that it was abandoned.
lock_result queue_lock(snmp_mp_queue_ref& q, const std::optional<clock::time_point>& deadline, int held) {
    int r;
    if (deadline) {
        timespec ts = realtime_deadline(deadline);
        r = pthread_mutex_timedlock(q.mutex, &ts);
    } else {
        r = pthread_mutex_lock(q.mutex);
    }
    if (r == 0) return lock_result::locked;
    if (r == ETIMEDOUT) return lock_result::timed_out;
    if (r == EOWNERDEAD) {
        // The repair comes before pthread_mutex_consistent: should this process die during it, the
        // next one to lock gets EOWNERDEAD again and repairs afresh. Unlocking without marking the
        // mutex consistent would make it unusable for good.
        queue_repair(q, held);
        pthread_mutex_consistent(q.mutex);
        return lock_result::abandoned;
    }
    return lock_result::failed;
}

void queue_unlock(snmp_mp_queue_ref& q) { pthread_mutex_unlock(q.mutex); }

// Rings the owner's bell. False when nobody reads it any more (the owner is gone).
// A FIFO without a reader raises SIGPIPE: it is held off for the one write and a
// signal this write caused is taken back.
bool ring(const snmp_mp_queue_ref& q) {
    static const char byte = 1;
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    // SIGPIPE has to be blocked before the write, so that a signal the write causes stays pending
    // for this thread instead of ending the process. The pending set is read beforehand to tell
    // such a signal from one that was already waiting, which is left for its own handling.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t r;
    do r = ::write(q.bell.get(), &byte, 1);
    while (r < 0 && errno == EINTR);
    const bool gone = r < 0 && errno == EPIPE;
    if (gone && !was_pending) {
        // A zero time-out takes the pending signal without ever sleeping. It must be gone before
        // the old mask is restored, or it would be delivered at that moment.
        const timespec zero{};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return !gone;   // EAGAIN: a full FIFO is already ringing
}

void drain_bell(const snmp_mp_queue_ref& q) {
    char buf[256];
    // Ends when the FIFO is empty, which works because the owner opened the bell with O_NONBLOCK.
    // The number of bytes does not matter, since the semaphore does the counting.
    while (::read(q.bell.get(), buf, sizeof buf) > 0) {
    }
}

// Gives poll's time-out: -1 waits without limit, 0 means the deadline has passed. Rounding up
// matters because take_unit gives up at 0: 0.4 ms left must become 1, not 0. Longer waits are cut
// to INT_MAX, and take_unit's loop then waits again.
int remaining_ms(const std::optional<clock::time_point>& deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Takes one unit of the semaphore, sleeping on the bell in between: false on time-out.
bool take_unit(snmp_mp_queue_ref& q, const std::optional<clock::time_point>& deadline) {
    for (;;) {
        // The bell is emptied before the semaphore is tried, not after. A sender posts the
        // semaphore first and rings second, so a message that arrives after a failed try leaves
        // its byte in the FIFO and poll returns at once. Draining after the try could swallow that
        // byte and sleep on a waiting message.
        drain_bell(q);
        if (sem_trywait(q.sem) == 0) return true;
        const int ms = remaining_ms(deadline);
        // Tested after the semaphore, so a time-out of 0 still makes one attempt and returns a
        // message that is already there.
        if (ms == 0) return false;
        pollfd p{q.bell.get(), POLLIN, 0};
        int r = ::poll(&p, 1, ms);
        if (r < 0 && errno != EINTR) return false;
    }
}

// ---- Creating and opening the objects ----

void* map_object(int fd, std::size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void apply_access(int fd, const snmp_mp_access& a) {
    // The group is changed only when one is configured; -1 as the user leaves the owner alone. The
    // mode is set again by fchmod because the process's umask cuts the mode given at creation:
    // 0660 under a umask of 022 would come out as 0640 and keep the group from writing.
    if (a.gid >= 0 && ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(a.gid)) != 0)
        snmp_comm_log_syscall("snmp_mp_create_msg_queue(), fchown()");
    ::fchmod(fd, a.mode);
}

// Creates (or takes over and resets) one object of `size` bytes.
unique_fd create_object(const std::string& name, std::size_t size, const snmp_mp_access& a) {
    unique_fd fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, a.mode));
    if (!fd) {
        snmp_comm_log_syscall("snmp_mp_create_msg_queue(), shm_open()");
        return {};
    }
    apply_access(fd.get(), a);
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        snmp_comm_log_syscall("snmp_mp_create_msg_queue(), ftruncate()");
        return {};
    }
    return fd;
}

// Opens one object of a peer's queue; refused unless it has exactly `size` bytes
// (a half-made or foreign object would fault when touched).
unique_fd open_object(const std::string& name, std::size_t size, uid_t* owner) {
    unique_fd fd(::shm_open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0));
    if (!fd) return {};
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != size)
        return {};
    if (owner) *owner = st.st_uid;
    return fd;
}

std::string bell_path(const std::string& queue_name) {
    return std::string(kShmDir) + snmp_mp_object_name(queue_name, "QueueBell");
}

// Whether a live owner serves the queue of that name: it holds the bell open.
bool owner_alive(const std::string& name) {
    // Opening a FIFO for writing with O_NONBLOCK fails when nobody has it open for reading, so
    // success means a reader exists. Nothing is written, and the owner is not woken. It also
    // answers true when the owner is this very process.
    const int fd = ::open(bell_path(name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::shared_ptr<snmp_mp_queue_ref> create_queue_objects(const std::string& name) {
    // A queue a live owner serves is not taken over: resetting it would break that
    // owner's connections. One whose owner is gone is reset and reused.
    if (owner_alive(name)) return nullptr;
    auto q = std::make_shared<snmp_mp_queue_ref>();
    q->name = name;
    q->owner = true;
    q->token = ++g_ref_token;
    const snmp_mp_access a = snmp_mp_object_access();

    // Each object is made only if the one before it succeeded, so testing the last descriptor
    // covers all three. The descriptors close at the end of the function; the mappings stay valid
    // without them.
    unique_fd m = create_object(snmp_mp_object_name(name, "QueueMutex"), kLockObjectSize, a);
    unique_fd s = m ? create_object(snmp_mp_object_name(name, "QueueSemaphore"), kLockObjectSize, a) : unique_fd{};
    unique_fd f = s ? create_object(snmp_mp_object_name(name, "QueueFileMapping"), SNMP_MP_QUEUE_MAP_SIZE, a)
                    : unique_fd{};
    if (!f) return nullptr;
    q->mutex = static_cast<pthread_mutex_t*>(map_object(m.get(), kLockObjectSize));
    q->sem = static_cast<sem_t*>(map_object(s.get(), kLockObjectSize));
    q->map = static_cast<std::uint8_t*>(map_object(f.get(), SNMP_MP_QUEUE_MAP_SIZE));
    if (!q->mutex || !q->sem || !q->map) return nullptr;
    q->uid = ::geteuid();

    // The mutex lies in shared memory, so it must be process-shared. It must also be robust: when
    // a holder dies, the next process to lock gets EOWNERDEAD, on which queue_lock's repair rests,
    // instead of waiting forever.
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
    const int mr = pthread_mutex_init(q->mutex, &ma);
    pthread_mutexattr_destroy(&ma);
    // The semaphore starts at 0 to match the empty queue written next. It counts the entries ready
    // to be taken, and a difference between the two would make receivers miss entries or wake for
    // nothing.
    if (mr != 0 || sem_init(q->sem, 1, 0) != 0) return nullptr;
    reset_queue(q->view());

    // The bell comes last: a peer that finds someone listening on it finds a whole queue.
    const std::string bell = bell_path(name);
    ::unlink(bell.c_str());
    if (::mkfifo(bell.c_str(), a.mode) != 0) {
        snmp_comm_log_syscall("snmp_mp_create_msg_queue(), mkfifo()");
        return nullptr;
    }
    // Opened for reading and writing, so the FIFO has a writer even when no peer is connected.
    // Otherwise, once the last sender closed its end, reads would report end of file and poll a
    // hang-up, and the wait in take_unit would spin instead of sleeping.
    q->bell.reset(::open(bell.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!q->bell) return nullptr;
    apply_access(q->bell.get(), a);
    return q;
}

// The bell goes first, so that a process opening the queue meanwhile finds no listener and gives
// up. Processes that have the other objects mapped keep them until they unmap.
void remove_queue_objects(const std::string& name) {
    ::unlink(bell_path(name).c_str());
    for (const char* part : {"QueueMutex", "QueueSemaphore", "QueueFileMapping"})
        ::shm_unlink(snmp_mp_object_name(name, part).c_str());
}

std::shared_ptr<snmp_mp_queue_ref> open_queue_objects(const std::string& name) {
    auto q = std::make_shared<snmp_mp_queue_ref>();
    q->name = name;
    q->token = ++g_ref_token;
    unique_fd m = open_object(snmp_mp_object_name(name, "QueueMutex"), kLockObjectSize, nullptr);
    unique_fd s = m ? open_object(snmp_mp_object_name(name, "QueueSemaphore"), kLockObjectSize, nullptr)
                    : unique_fd{};
    // The owner of the mapping is kept as the queue's user, which snmp_mp_send_msg later passes to
    // create_body as the recipient.
    unique_fd f = s ? open_object(snmp_mp_object_name(name, "QueueFileMapping"), SNMP_MP_QUEUE_MAP_SIZE, &q->uid)
                    : unique_fd{};
    if (!f) return nullptr;
    // Nobody reading the bell: the owner is gone (or not finished), the queue is dead.
    q->bell.reset(::open(bell_path(name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!q->bell) return nullptr;
    struct stat st{};
    // An ordinary file of that name would also open for writing, but it would say nothing about a
    // living reader, so anything but a FIFO is refused.
    if (::fstat(q->bell.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) return nullptr;
    q->mutex = static_cast<pthread_mutex_t*>(map_object(m.get(), kLockObjectSize));
    q->sem = static_cast<sem_t*>(map_object(s.get(), kLockObjectSize));
    q->map = static_cast<std::uint8_t*>(map_object(f.get(), SNMP_MP_QUEUE_MAP_SIZE));
    if (!q->mutex || !q->sem || !q->map) return nullptr;
    return q;
}

bool usable_ref(const snmp_mp_msg_queue* q) { return q && q->ref && !q->ref->closed; }

// Queues this process created. Their objects are files that outlive the process, so
// an ordinary exit removes those still open (a killed owner's private queues go with
// the sweep of a later start).
std::vector<std::weak_ptr<snmp_mp_queue_ref>>& owned_queues() {
    // Allocated and never freed, so the list still exists when the exit handler runs, whatever the
    // order in which static objects are destroyed. The weak pointers do not keep a queue's
    // mappings alive.
    static auto* v = new std::vector<std::weak_ptr<snmp_mp_queue_ref>>;
    return *v;
}

void remove_owned_queues_at_exit() {
    // A forked child inherits both this list and the exit handler. Comparing the creator's pid
    // keeps it from removing the queues its parent still serves.
    const auto me = static_cast<std::uint32_t>(::getpid());
    for (const auto& w : owned_queues())
        if (auto q = w.lock(); q && q->owner && !q->closed && q->creator_pid == me) remove_queue_objects(q->name);
}

void remember_owned(const std::shared_ptr<snmp_mp_queue_ref>& q) {
    static const bool registered = std::atexit(remove_owned_queues_at_exit) == 0;
    (void)registered;
    auto& v = owned_queues();
    std::erase_if(v, [](const auto& w) { return w.expired(); });
    v.push_back(q);
}

// ---- Bodies ----

std::optional<uid_t> process_uid(std::uint32_t pid) {
    // The upper bound refuses numbers no process id can have. The result is the user owning the
    // /proc entry; no value means that the process is gone.
    if (pid == 0 || pid > INT_MAX) return std::nullopt;
    struct stat st{};
    const std::string path = "/proc/" + std::to_string(pid);
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
}

// Creates the body object of a message of this process; its descriptor, or none.
unique_fd create_body(snmp_mp_body_kind kind, std::uint32_t handle, uid_t recipient) {
    const std::string name = snmp_mp_body_name(kind, state().pid, handle);
    const snmp_mp_access a = snmp_mp_object_access();
    // O_EXCL makes the call fail if the name exists, so a message is not written into an object
    // made by somebody else. The mode starts at 0600, and access is widened below only after the
    // group has been set.
    unique_fd fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return {};
    // Root hands the body to the receiver's user, who must be able to read and remove it.
    if (::geteuid() == 0 && recipient != 0) {
        if (::fchown(fd.get(), recipient, static_cast<gid_t>(-1)) != 0)
            snmp_comm_log_syscall("snmp_mp_send_msg(), fchown()");
    } else if (a.gid >= 0) {
        if (::fchown(fd.get(), static_cast<uid_t>(-1), static_cast<gid_t>(a.gid)) == 0)
            ::fchmod(fd.get(), 0640);
    }
    return fd;
}

// A write may take fewer bytes than asked: of 5000 bytes it may store 4096, and the loop goes on
// with the other 904. An interrupted write is repeated, and a result of 0 counts as failure so
// that the loop cannot run forever.
bool write_all(int fd, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// ---- Entries ----

// Puts the envelope as a new last entry; false when no entry is free.
bool put_entry(zel::bytes_mut v, std::uint32_t key, const std::uint8_t (&env)[SNMP_MP_ENVELOPE_SIZE]) {
    // Takes the lowest free slot, so the position in the table says nothing about the order of
    // arrival; the links do. The caller must hold the queue mutex and has refused key 0.
    std::size_t free_i = SNMP_MP_QUEUE_ENTRIES;
    for (std::size_t i = 0; i < SNMP_MP_QUEUE_ENTRIES; ++i)
        if (get_u32(v, entry_off(i) + 8) == 0) {
            free_i = i;
            break;
        }
    if (free_i == SNMP_MP_QUEUE_ENTRIES) return false;
    const std::size_t e = entry_off(free_i);
    clear_entry(v, free_i);
    zel::put_le32(v, e + 8, key);
    zel::put_le32(v, e + 12, SNMP_MP_ENVELOPE_SIZE);
    std::memcpy(v.data() + e + 16, env, SNMP_MP_ENVELOPE_SIZE);
    // Appends to the chain. With entries 0 and 1 in use (first 0, last 1) and slot 2 free, entry 1
    // gets next 2, entry 2 gets previous 1, the last index becomes 2 and the count 3. In an empty
    // queue the last index is -1, so the first index is set instead.
    const std::int32_t last = get_i32(v, 8);
    if (valid_index(last)) {
        put_i32(v, entry_off(last) + 0, static_cast<std::int32_t>(free_i));
        put_i32(v, e + 4, last);
    } else {
        put_i32(v, 4, static_cast<std::int32_t>(free_i));
    }
    put_i32(v, 8, static_cast<std::int32_t>(free_i));
    zel::put_le32(v, 0, get_u32(v, 0) + 1);
    return true;
}

// Holds the key and the envelope of an entry. The pid, handle and size are the three words
// snmp_mp_send_msg stores at offsets 0, 4 and 8 of the envelope, which are 16, 20 and 24 of the
// entry.
struct taken_entry {
    std::uint32_t key = 0;
    std::uint32_t pid = 0, handle = 0, size = 0;
};

// Unchains the first entry with `key` (0: any). 0, or -2 empty, -5 no such key,
// -4 longer than an envelope. The chain is walked at most 256 steps, so a peer that
// scribbled a loop into it cannot hold the receiver.
int take_entry(zel::bytes_mut v, std::uint32_t key, taken_entry* out) {
    if (get_u32(v, 0) == 0 || !valid_index(get_i32(v, 4))) return -2;
    std::int32_t i = get_i32(v, 4);
    std::size_t steps = 0;
    while (valid_index(i) && steps++ < SNMP_MP_QUEUE_ENTRIES) {
        if (key == 0 || get_u32(v, entry_off(i) + 8) == key) break;
        i = get_i32(v, entry_off(i));
    }
    // A match at the 256th entry leaves `steps` at 256 and is accepted. When the limit ends the
    // walk instead, the last test has raised it to 257, so a loop in the chain is reported as a
    // missing key although `i` is still a valid index.
    if (!valid_index(i) || steps > SNMP_MP_QUEUE_ENTRIES) return -5;
    const std::size_t e = entry_off(i);
    if (get_u32(v, e + 12) > SNMP_MP_ENVELOPE_SIZE) return -4;
    out->key = get_u32(v, e + 8);
    out->pid = get_u32(v, e + 16);
    out->handle = get_u32(v, e + 20);
    out->size = get_u32(v, e + 24);
    // The neighbours are joined around the entry, and a missing neighbour means that the header's
    // first or last index moves. Taking 7 out of 3, 7, 9 sets the next of 3 to 9 and the previous
    // of 9 to 3. The links must be read before clear_entry wipes them.
    const std::int32_t next = get_i32(v, e + 0), prev = get_i32(v, e + 4);
    if (valid_index(prev)) put_i32(v, entry_off(prev) + 0, next);
    else put_i32(v, 4, next);
    if (valid_index(next)) put_i32(v, entry_off(next) + 4, prev);
    else put_i32(v, 8, prev);
    clear_entry(v, static_cast<std::size_t>(i));
    zel::put_le32(v, 0, get_u32(v, 0) - 1);
    return 0;
}

int receive(const snmp_mp_msg_queue* q, std::uint32_t key, int timeout_ms, unsigned char* buffer,
            int* size, std::uint32_t* sender) {
    // Receiving is for the process that created the queue, because it alone holds the bell's read
    // side. `size` carries the buffer's capacity in and the message length out, and it is written
    // only on success.
    if (!usable_ref(q) || !q->ref->owner || buffer == nullptr || size == nullptr) return -7;
    snmp_mp_close_deferred();
    snmp_mp_queue_ref& r = *q->ref;
    const int bufsize = *size;
    std::optional<clock::time_point> deadline;
    if (timeout_ms >= 0) deadline = clock::now() + std::chrono::milliseconds(timeout_ms);

    // A semaphore unit stands for one entry. It is taken before the lock and consumed together
    // with its entry; each path below that leaves the entry in the queue posts it back, or that
    // entry would never be announced again.
    if (!take_unit(r, deadline)) return -4;
    switch (queue_lock(r, deadline, 1)) {
        case lock_result::locked: break;
        case lock_result::timed_out: sem_post(r.sem); return -4;
        // The repair has already set the semaphore to one less than the number of entries, so this
        // post makes the two equal. The queue is usable again, and the caller learns from -5 that
        // its owner of the lock died.
        case lock_result::abandoned:
            queue_unlock(r);
            sem_post(r.sem);
            return -5;
        case lock_result::failed: sem_post(r.sem); return -7;
    }
    taken_entry t;
    const int took = take_entry(r.view(), key, &t);
    queue_unlock(r);
    // Reached also when entries wait but none has the wanted key: the call returns -7 at once and
    // does not wait for that key to arrive.
    if (took != 0) {
        sem_post(r.sem);   // the entries that are there stay counted
        return -7;
    }
    int fd = -1;
    // From here the entry is gone from the queue, so an error loses this message and does not
    // block the ones behind it. The body is opened after the unlock, which keeps the time senders
    // wait for the mutex short.
    const int tb = snmp_mp_take_body(snmp_mp_body_kind::message, t.pid, t.handle, t.size, &fd);
    if (tb != 0) return tb;
    // The message cannot be fetched again with a larger buffer, since its entry has been removed:
    // 5000 bytes for a buffer of 4096 end in -10, and the message is dropped.
    if (t.size > static_cast<std::uint32_t>(bufsize)) {
        ::close(fd);
        return -10;
    }
    ssize_t n;
    do n = ::pread(fd, buffer, t.size, 0);
    while (n < 0 && errno == EINTR);
    snmp_mp_defer_close(fd);
    if (n != static_cast<ssize_t>(t.size)) return -10;
    *size = static_cast<int>(t.size);
    if (sender) *sender = t.pid;
    return 0;
}

}  // namespace

// ---- Public operations ----

bool snmp_mp_put_queue_desc(zel::bytes_mut b, std::size_t off, const snmp_mp_msg_queue& q) {
    if (!zel::fits(b.size(), off, SNMP_MP_QUEUE_DESC_SIZE)) return false;
    zel::put_le32(b, off, q.owner_id);
    zel::put_le32(b, off + 4, q.owner_pid);
    zel::put_le32(b, off + 8, static_cast<std::uint32_t>(q.index));
    zel::put_le32(b, off + 12, q.ref ? q.ref->token : 0);
    return true;
}

// For a private queue the values read here are what snmp_mp_obtain_msg_queue needs, as owner id
// and index make up its name. On false `q` is left unchanged.
bool snmp_mp_get_queue_desc(zel::bytes_view b, std::size_t off, snmp_mp_msg_queue& q) {
    if (!zel::fits(b.size(), off, SNMP_MP_QUEUE_DESC_SIZE)) return false;
    q.owner_id = *zel::get_le32(b, off);
    q.owner_pid = *zel::get_le32(b, off + 4);
    q.index = static_cast<std::int32_t>(*zel::get_le32(b, off + 8));
    q.ref.reset();   // a peer's reference means nothing here
    return true;
}

std::string snmp_mp_public_queue_name(int index) { return "snmp_msg/public/" + std::to_string(index); }

std::string snmp_mp_private_queue_name(std::uint32_t owner, int sequence) {
    return "snmp_msg/private/" + std::to_string(owner) + "/" + std::to_string(sequence);
}

std::string snmp_mp_object_name(const std::string& queue_name, const char* object) {
    return join_for_shm(queue_name + "/" + object);
}

std::string snmp_mp_body_name(snmp_mp_body_kind kind, std::uint32_t pid, std::uint32_t handle) {
    const char* base = kind == snmp_mp_body_kind::message ? "snmp_msg" : "snmp_shm";
    const char* part = kind == snmp_mp_body_kind::message ? "MessageBody" : "SharedSegment";
    return join_for_shm(std::string(base) + "/" + std::to_string(pid) + "/" + std::to_string(handle) + "/" +
                        part);
}

// 0 and 0xFFFFFFFF are never given out; the latter is the value a segment has before it gets a
// handle. After 0xFFFFFFFE the counter passes over both and goes on with 1.
std::uint32_t snmp_mp_next_body_handle() {
    for (;;) {
        std::uint32_t h = ++g_body_handle;
        if (h != 0 && h != 0xFFFFFFFFu) return h;
    }
}

snmp_mp_access snmp_mp_object_access() {
    // ZEL_SHM_GROUP names the group (besides the owner) that may use the queues.
    const char* g = std::getenv("ZEL_SHM_GROUP");
    if (g == nullptr || *g == '\0') return {0600, -1};
    struct group gr{};
    struct group* found = nullptr;
    char buf[4096];
    // An unknown group, or a group record too large for the buffer, falls back to access for the
    // owner alone, so a wrong setting narrows access rather than widening it.
    if (getgrnam_r(g, &gr, buf, sizeof buf, &found) != 0 || found == nullptr) return {0600, -1};
    return {0660, static_cast<long>(found->gr_gid)};
}

int snmp_mp_take_body(snmp_mp_body_kind kind, std::uint32_t pid, std::uint32_t handle, std::size_t min_size,
                      int* fd_out) {
    *fd_out = -1;
    const std::optional<uid_t> sender_uid = process_uid(pid);
    if (!sender_uid) return -8;   // the sender is gone; the sweep removes what it left
    const std::string name = snmp_mp_body_name(kind, pid, handle);
    unique_fd fd(::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
    if (!fd) return -9;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -9;
    // The object must belong to the user of the process the envelope names. The second case covers
    // a sender running as root, which gives the body away: with sender user 0 and receiver user
    // 1000 the body belongs to 1000.
    const bool from_sender = st.st_uid == *sender_uid;
    const bool handed_by_root = *sender_uid == 0 && st.st_uid == ::geteuid();
    if (!from_sender && !handed_by_root) return -9;   // not the claimed sender's object
    ::shm_unlink(name.c_str());
    // Checked after the name is removed, so a body that is too short does not stay behind. A wrong
    // owner was refused before the unlink, which leaves that object in place. The open descriptor
    // remains readable without a name.
    if (static_cast<std::size_t>(st.st_size) < min_size) return -9;
    *fd_out = fd.release();
    return 0;
}

namespace {

// "private.<owner>.<seq>.QueueMutex": the queue is removed when its owner thread no
// longer exists and nobody holds its bell (a live owner always does).
void sweep_private_queue(const std::string& ns, const std::string& rest, uid_t me) {
    char* end = nullptr;
    // The 8 skips "private.". From "private.4711.0.QueueMutex" this reads owner 4711 and stops at
    // the dot, and the next conversion reads sequence 0. A name that does not have this shape is
    // left alone.
    const unsigned long owner = std::strtoul(rest.c_str() + 8, &end, 10);
    if (end == nullptr || *end != '.' || owner == 0 || owner > INT_MAX) return;
    const long seq = std::strtol(end + 1, &end, 10);
    if (end == nullptr || *end != '.') return;
    // Signal 0 sends nothing and just tests for existence. ESRCH is the one answer that proves the
    // owner gone; EPERM means that it runs under another user.
    if (::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) return;
    const std::string name = snmp_mp_private_queue_name(static_cast<std::uint32_t>(owner), static_cast<int>(seq));
    struct stat st{};
    if (::stat((std::string(kShmDir) + snmp_mp_object_name(name, "QueueMutex")).c_str(), &st) != 0 ||
        st.st_uid != me)
        return;
    const int bell = ::open(bell_path(name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (bell >= 0) {   // somebody reads it: not ours to remove
        ::close(bell);
        return;
    }
    (void)ns;
    remove_queue_objects(name);
}

}  // namespace

void snmp_mp_sweep_orphan_bodies() {
    DIR* d = ::opendir(kShmDir);
    if (d == nullptr) return;
    const std::string ns = name_space();
    const uid_t me = ::geteuid();
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        // Without a namespace the prefix is empty and everything passes, but names of another
        // namespace then fail the match on the kinds below, as they begin with that namespace.
        if (n.compare(0, ns.size(), ns) != 0) continue;
        std::string rest = n.substr(ns.size());
        const char* kinds[] = {"snmp_msg.", "snmp_shm."};
        bool match = false;
        for (const char* k : kinds)
            if (rest.compare(0, std::strlen(k), k) == 0) {
                rest = rest.substr(std::strlen(k));
                match = true;
            }
        // The mutex stands for the whole queue, so its four objects are handled once. Public
        // queues match neither this test nor the one for a leading digit, so they are kept;
        // creating one again resets it.
        if (match && rest.rfind("private.", 0) == 0 && rest.ends_with(".QueueMutex")) {
            sweep_private_queue(ns, rest, me);
            continue;
        }
        if (!match || rest.empty() || !std::isdigit(static_cast<unsigned char>(rest[0]))) continue;
        const bool body = rest.ends_with(".MessageBody") || rest.ends_with(".SharedSegment");
        if (!body) continue;
        char* end = nullptr;
        unsigned long pid = std::strtoul(rest.c_str(), &end, 10);
        if (end == nullptr || *end != '.' || pid == 0 || pid > INT_MAX) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        struct stat st{};
        // Bodies of other users are skipped, and the entry itself is examined, not the target of a
        // link. A body whose pid has been reused by a living process was already passed over
        // above.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != me ||
            !S_ISREG(st.st_mode))
            continue;
        ::shm_unlink(("/" + n).c_str());
    }
    ::closedir(d);
}

int get_private_queue_name(std::uint32_t owner, std::string* name, int* sequence) {
    mp_state& s = state();
    name_slot* slot = nullptr;
    // The whole table is searched for the owner before a free slot is claimed, so an owner cannot
    // end up with two counters. Owner 4711 gets ".../4711/0", then ".../4711/1". When other owners
    // fill the table the call fails.
    for (name_slot& sl : s.slots)
        if (sl.in_use && sl.owner == owner) slot = &sl;
    if (slot == nullptr)
        for (name_slot& sl : s.slots)
            if (!sl.in_use) {
                slot = &sl;
                slot->sequence = 0;
                break;
            }
    if (slot == nullptr) {
        SNMP_COMM_ERROR(MOD, "get_private_queue_name", SNMP_MP_OUT_OF_RESOURCES);
        return SNMP_MP_OUT_OF_RESOURCES;
    }
    *name = snmp_mp_private_queue_name(owner, slot->sequence);
    *sequence = slot->sequence;
    slot->owner = owner;
    ++slot->sequence;
    slot->in_use = true;
    return SNMP_MP_OK;
}

int snmp_mp_init_msg() {
    mp_state& s = state();
    if (s.started && s.pid != snmp_mp_own_pid()) s = mp_state{};
    for (name_slot& sl : s.slots) sl.in_use = false;
    if (!s.started) {
        s.thread_id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
        s.pid = snmp_mp_own_pid();
        s.started = true;
        // Runs once per started process, so what killed processes left behind is cleared at the
        // next start of any process of the same user and namespace.
        snmp_mp_sweep_orphan_bodies();
    }
    return SNMP_MP_OK;
}

int snmp_mp_create_msg_queue(int index, snmp_mp_msg_queue* q) {
    if (!ensure_started()) return SNMP_MP_NOT_INITIALIZED;
    SNMP_COMM_TRACE(SNMP_COMM_DEBUG_IPC, MOD, "snmp_mp_create_msg_queue - index=%d\n", index);
    if (q == nullptr) return SNMP_MP_UNKNOWN_ERROR;
    std::string name;
    int sequence = index;
    std::uint32_t owner = 0;
    if (index != 0) {
        name = snmp_mp_public_queue_name(index);
    } else {
        owner = state().thread_id;
        if (get_private_queue_name(owner, &name, &sequence) != SNMP_MP_OK) name.clear();
    }
    // The descriptor is filled before the objects are made. For a private queue the index is the
    // sequence number, not the 0 passed in, because a peer rebuilds the name from owner id and
    // index.
    q->owner_id = owner;
    q->index = sequence;
    q->owner_pid = state().pid;
    if (name.empty()) {
        SNMP_COMM_ERROR(MOD, "snmp_mp_create_msg_queue", SNMP_MP_UNKNOWN_ERROR);
        return SNMP_MP_UNKNOWN_ERROR;
    }
    const bool taken = owner_alive(name);
    q->ref = taken ? nullptr : create_queue_objects(name);
    if (q->ref) {
        q->ref->creator_pid = state().pid;
        remember_owned(q->ref);
    }
    if (!q->ref) {
        if (!taken) remove_queue_objects(name);
        SNMP_COMM_TRACE(SNMP_COMM_DEBUG_IPC, MOD, "Creating queue for index=%d failed.\n", index);
        return SNMP_MP_UNKNOWN_ERROR;
    }
    return SNMP_MP_OK;
}

int snmp_mp_obtain_msg_queue(int index, snmp_mp_msg_queue* q) {
    if (!ensure_started()) return SNMP_MP_NOT_INITIALIZED;
    SNMP_COMM_TRACE(SNMP_COMM_DEBUG_IPC, MOD, "snmp_mp_obtain_msg_queue - index=%d\n", index);
    if (q == nullptr) return SNMP_MP_UNKNOWN_ERROR;
    std::string name;
    if (index != 0) {
        name = snmp_mp_public_queue_name(index);
        q->owner_id = 0;
        q->index = index;
        q->owner_pid = 0;
    } else {
        // This process's own private queue keeps its reference. Opening it by name would replace
        // the owner's reference with a peer's, which cannot receive.
        if (q->owner_pid == state().pid && usable_ref(q)) return SNMP_MP_OK;
        name = snmp_mp_private_queue_name(q->owner_id, q->index);
    }
    q->ref = open_queue_objects(name);
    if (!q->ref) {
        SNMP_COMM_TRACE(SNMP_COMM_DEBUG_IPC, MOD, "Opening queue for index=%d failed\n", index);
        return SNMP_MP_UNKNOWN_ERROR;
    }
    return SNMP_MP_OK;
}

int snmp_mp_delete_msg_queue(snmp_mp_msg_queue* q) {
    if (q == nullptr || !q->ref) return SNMP_MP_OK;
    snmp_mp_queue_ref& r = *q->ref;
    if (r.owner && !r.closed) {
        // Bodies of entries nobody collected go with the queue.
        if (queue_lock(r, std::nullopt, 0) != lock_result::failed) {
            taken_entry t;
            // Key 0 takes whatever comes first until the queue is empty. The size limit of 0
            // accepts a body of any length, since it is discarded unread. The semaphore is not
            // adjusted because it disappears with the queue.
            while (take_entry(r.view(), 0, &t) == 0) {
                int fd = -1;
                if (snmp_mp_take_body(snmp_mp_body_kind::message, t.pid, t.handle, 0, &fd) == 0) ::close(fd);
            }
            queue_unlock(r);
        }
        remove_queue_objects(r.name);
    }
    r.unmap();
    q->ref.reset();
    return SNMP_MP_OK;
}

// The detailed code goes to the trace; once the layer has started, the caller sees
// SNMP_MP_UNKNOWN_ERROR for each kind of failure. Four bytes are the least a message can have, as
// its first four are the key.
int snmp_mp_send_msg(const snmp_mp_msg_queue* dest, const unsigned char* msg, int size) {
    if (!ensure_started()) return SNMP_MP_NOT_INITIALIZED;
    auto fail = [](int rc) {
        SNMP_COMM_TRACE(SNMP_COMM_DEBUG_IPC, MOD, "Could not send message rc=%d\n", rc);
        return SNMP_MP_UNKNOWN_ERROR;
    };
    if (!usable_ref(dest) || msg == nullptr || size < 4) return fail(-1);
    snmp_mp_queue_ref& r = *dest->ref;
    const std::uint32_t key = *zel::get_le32(zel::bytes_view(msg, static_cast<std::size_t>(size)), 0);
    if (key == 0) return fail(-6);   // key 0 marks a free entry

    const std::uint32_t handle = snmp_mp_next_body_handle();
    const std::string body_name = snmp_mp_body_name(snmp_mp_body_kind::message, state().pid, handle);
    // The body is complete before its entry is queued, so a receiver that takes the entry finds
    // the data. Each failure after this point removes the body's name.
    unique_fd body = create_body(snmp_mp_body_kind::message, handle, r.uid);
    if (!body || !write_all(body.get(), msg, static_cast<std::size_t>(size))) {
        if (body) ::shm_unlink(body_name.c_str());
        return fail(-1);
    }
    body.reset();   // the name stays until the receiver takes it over

    std::uint8_t env[SNMP_MP_ENVELOPE_SIZE];
    zel::put_le32(env, 0, state().pid);
    zel::put_le32(env, 4, handle);
    zel::put_le32(env, 8, static_cast<std::uint32_t>(size));

    int rc = 0;
    const lock_result lr = queue_lock(r, std::nullopt, 0);
    if (lr == lock_result::failed) {
        rc = -2;
    } else {
        // Entry and semaphore change under the same lock, so a repair by another process sees them
        // as a pair. An abandoned lock needs no special case: the queue was repaired, and sending
        // goes on.
        int count = 0;
        sem_getvalue(r.sem, &count);
        if (count >= SNMP_MP_SEMAPHORE_MAX) rc = -3;
        else if (!put_entry(r.view(), key, env)) rc = -6;
        else if (sem_post(r.sem) != 0) rc = -3;
        queue_unlock(r);
    }
    if (rc != 0) {
        ::shm_unlink(body_name.c_str());
        return fail(rc);
    }
    // The bell is rung last, after the post and the unlock, so the owner it wakes finds a unit to
    // take and does not have to wait for this sender's lock.
    if (!ring(r)) {
        // Nobody owns the queue any more: the entry will never be taken.
        ::shm_unlink(body_name.c_str());
        return fail(-7);
    }
    return SNMP_MP_OK;
}

int snmp_mp_recv_msg_for_type(const snmp_mp_msg_queue* q, std::uint32_t key, int timeout_ms,
                              unsigned char* buffer, int* size) {
    if (!ensure_started()) return SNMP_MP_NOT_INITIALIZED;
    const int rc = receive(q, key, timeout_ms, buffer, size, nullptr);
    if (rc != 0) SNMP_COMM_ERROR(MOD, "snmp_mp_recv_msg_for_type", rc);
    return rc;
}

int snmp_mp_recv_msg(const snmp_mp_msg_queue* q, int timeout_ms, unsigned char* buffer, int* size) {
    if (!ensure_started()) return SNMP_MP_NOT_INITIALIZED;
    SNMP_COMM_TRACE(SNMP_COMM_DEBUG_IPC, MOD, "snmp_mp_receive_msg - queue_id=%u\n",
                    usable_ref(q) ? q->ref->token : 0u);
    const int rc = receive(q, 0, timeout_ms, buffer, size, nullptr);
    if (rc != 0) {
        SNMP_COMM_ERROR(MOD, "snmp_mp_recv_msg_for_type", rc);
        SNMP_COMM_ERROR(MOD, "snmp_mp_recv_msg", rc);
    }
    return rc;
}

int snmp_mp_recv_msg_from(const snmp_mp_msg_queue* q, std::uint32_t key, int timeout_ms, unsigned char* buffer,
                          int* size, std::uint32_t* sender_pid) {
    if (!ensure_started()) return SNMP_MP_NOT_INITIALIZED;
    const int rc = receive(q, key, timeout_ms, buffer, size, sender_pid);
    if (rc != 0 && rc != SNMP_MP_RECV_TIMEOUT) {   // a time-out is what a look usually finds
        SNMP_COMM_ERROR(MOD, "snmp_mp_recv_msg_for_type", rc);
        if (key == 0) SNMP_COMM_ERROR(MOD, "snmp_mp_recv_msg", rc);
    }
    return rc;
}

// Lets the owner put the queue into its own poll. One receive can drain the bytes of several
// sends, so a caller should receive until it gets a time-out before it sleeps on this descriptor
// again. The descriptor stays the queue's property and must not be read or closed by the caller.
int snmp_mp_queue_wait_fd(const snmp_mp_msg_queue* q) {
    return usable_ref(q) && q->ref->owner ? q->ref->bell.get() : -1;
}
