#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/os_error.h"

// The signal handler only writes the signal number into a pipe; a thread of
// its own reads it and calls the program's handler outside signal context.
namespace {

int g_pipe[2] = {-1, -1};
std::mutex g_mutex;
con_handler g_handler;
std::once_flag g_thread_once;

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

void on_signal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(g_pipe[1], &b, 1);
    errno = saved;
}

std::uint32_t event_of(int sig) {
    switch (sig) {
    case SIGINT: return CON_CTRL_C;
    case SIGHUP: return CON_CTRL_CLOSE;
    default: return CON_CTRL_SHUTDOWN;
    }
}

void install(void (*fn)(int)) {
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : SIGNALS) ::sigaction(s, &sa, nullptr);
}

void thread_main() {
    for (;;) {
        unsigned char b;
        ssize_t n = ::read(g_pipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        con_handler h;
        {
            std::lock_guard<std::mutex> hold(g_mutex);
            h = g_handler;
        }
        if (h && h(event_of(b))) continue;
        // Not handled: let the signal do what it does by default (end the program).
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        ::sigaction(b, &sa, nullptr);
        ::raise(b);   // the default action of these signals ends the whole process
    }
}

}  // namespace

int con_set_handler(con_handler handler) {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (!handler) {
        g_handler = nullptr;
        install(SIG_DFL);
        return OS_OK;
    }
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC) != 0)
        return os_fail(OS_E_SYSTEM, std::string("pipe2: ") + std::strerror(errno), errno);
    // The handler must never block: a full pipe just loses the extra signal.
    ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    g_handler = std::move(handler);
    std::call_once(g_thread_once, [] { std::thread(thread_main).detach(); });
    install(on_signal);
    return OS_OK;
}
