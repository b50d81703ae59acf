/*
 * Wraps dlopen, dlsym and dlclose around a movable owner of one handle. Opening, move assignment
 * and destruction all go through dl_close, so a handle is released before another takes its place.
 * Failures in opening and lookup are recorded through os_fail.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>

#include <utility>

#include "platform/os_error.h"

dl_library::~dl_library() { dl_close(*this); }

dl_library::dl_library(dl_library&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)), path_(std::move(o.path_)) {}

dl_library& dl_library::operator=(dl_library&& o) noexcept {
    // Without this test a self-move would close the library and lose its path.
    if (this != &o) {
        dl_close(*this);
        handle_ = std::exchange(o.handle_, nullptr);
        path_ = std::move(o.path_);
    }
    return *this;
}

int dl_open(const std::string& path, dl_library& out) {
    dl_close(out);
    if (path.empty()) return os_fail(OS_E_INVALID, "library path is empty");
    ::dlerror();
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = ::dlerror();
        return os_fail(OS_E_NOT_FOUND, e ? e : "dlopen failed: " + path);
    }
    out.handle_ = h;
    out.path_ = path;
    return OS_OK;
}

void* dl_symbol(const dl_library& lib, const char* name) {
    if (!lib.is_open()) {
        os_fail(OS_E_CLOSED, "library not open");
        return nullptr;
    }
    ::dlerror();
    void* p = ::dlsym(lib.native(), name);
    // A null address alone does not prove a failed lookup, so the error text decides; the dlerror
    // call before dlsym discards any older text.
    if (const char* e = ::dlerror()) {
        os_fail(OS_E_NOT_FOUND, e);
        return nullptr;
    }
    if (!p) os_fail(OS_E_NOT_FOUND, std::string(name) + ": symbol is null in " + lib.path());
    return p;
}

void dl_close(dl_library& lib) {
    if (lib.handle_) ::dlclose(lib.handle_);
    lib.handle_ = nullptr;
    lib.path_.clear();
}
