#pragma once

// A shared library loaded when a feature is switched on, not at start. The metrics endpoint's HTTP
// server (libmicrohttpd, with GnuTLS behind it) and libsystemd bring some 3 MiB of resident
// libraries with them; a daemon that uses neither does not pay for them.

#include <dlfcn.h>

#include <string>

namespace tolvaren::utils {

class SharedLibrary {
  public:
    // Loads `soname`; when it cannot, Error() says why and Get() finds nothing.
    explicit SharedLibrary(const char* soname) : handle(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle) error = ::dlerror();
    }
    // Kept for the life of the process: code of the library may still be referenced.
    ~SharedLibrary() = default;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    const std::string& Error() const { return error; }

    // The function `name`, typed as `F` (a pointer to the function declared in the library's own
    // header); null when missing.
    template <typename F>
    F Get(const char* name) {
        if (!handle) return nullptr;
        F f = reinterpret_cast<F>(::dlsym(handle, name));
        if (!f && error.empty()) error = std::string("missing ") + name;
        return f;
    }

  private:
    void* handle;
    std::string error;
};

}  // namespace tolvaren::utils
