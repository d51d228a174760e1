#include "platform/linux/GioLibrary.hpp"

#include <dlfcn.h>

namespace velmora {
namespace {

const GioLibrary* open() {
    void* library = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    static GioLibrary functions;
#define VELMORA_GIO_RESOLVE(name)                                                          \
    functions.name = reinterpret_cast<decltype(&::g_##name)>(::dlsym(library, "g_" #name)); \
    if (!functions.name) return nullptr;
    VELMORA_GIO_FUNCTIONS(VELMORA_GIO_RESOLVE)
#undef VELMORA_GIO_RESOLVE
    return &functions;
}

}  // namespace

const GioLibrary* GioLibrary::get() {
    static const GioLibrary* library = open();
    return library;
}

}  // namespace velmora
