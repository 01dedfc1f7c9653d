#pragma once

// Functions of a library opened at run time (dlopen), looked up by name.

#include <string>

#include <dlfcn.h>

namespace core::detail {

// Sets `fn` to `name` in `handle`; the first one missing is told in `error`.
template <typename Fn> void find_function(void* handle, const char* file, const char* name, Fn& fn, std::string& error)
{
    fn = reinterpret_cast<Fn>(::dlsym(handle, name));
    if (!fn && error.empty())
        error = std::string(file) + ": нет функции " + name;
}

} // namespace core::detail
