// Dynamic libraries: dlopen / dlsym / dlclose with the dlerror text kept.
#pragma once

#include <string>

// An open shared object; closed when it goes away.
class dl_library {
public:
    dl_library() noexcept = default;
    ~dl_library();
    dl_library(const dl_library&) = delete;
    dl_library& operator=(const dl_library&) = delete;
    dl_library(dl_library&& o) noexcept;
    dl_library& operator=(dl_library&& o) noexcept;

    bool is_open() const noexcept { return handle_ != nullptr; }
    const std::string& path() const noexcept { return path_; }
    void* native() const noexcept { return handle_; }

private:
    friend int dl_open(const std::string& path, dl_library& out);
    friend void dl_close(dl_library& lib);
    void* handle_ = nullptr;
    std::string path_;
};

// Opens `path` (RTLD_NOW | RTLD_LOCAL). Failure: OS_E_NOT_FOUND with the
// dlerror text in os_last_error(); `out` is left closed.
int dl_open(const std::string& path, dl_library& out);

// The address of `name`, or nullptr with the dlerror text in os_last_error().
void* dl_symbol(const dl_library& lib, const char* name);

// A function of the library, typed by the caller: dl_function<int (*)(int)>(lib, "f").
template <class Fn>
Fn dl_function(const dl_library& lib, const char* name) {
    return reinterpret_cast<Fn>(dl_symbol(lib, name));
}

// Closes the library (nothing happens when it is not open).
void dl_close(dl_library& lib);
