#pragma once

// A library opened at run time (dlopen), and its functions looked up by name.

#include <string>

#include <dlfcn.h>

namespace core::detail {

// Opens `file` for the process's life (its handles and callbacks live until
// the end); null with the loader's reason in `error` when it cannot.
inline void* open_library(const char* file, std::string& error)
{
    void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        error = why ? why : file;
    }
    return handle;
}

// Sets `fn` to `name` in `handle`; the first one missing is told in `error`.
template <typename Fn> void find_function(void* handle, const char* file, const char* name, Fn& fn, std::string& error)
{
    fn = reinterpret_cast<Fn>(::dlsym(handle, name));
    if (!fn && error.empty())
        error = std::string(file) + ": нет функции " + name;
}

} // namespace core::detail
