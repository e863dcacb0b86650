#include <dlfcn.h>

#include "platform/module_loader.h"
#include "platform/process.h"

namespace orv::platform {

std::string ModuleFileName(std::string_view name) { return std::string(name) + ".so"; }

Result<void*> LoadModuleSymbol(std::string_view name, const char* symbol) {
  auto exe = ExecutablePath();
  if (!exe) return exe.error();
  std::string path = exe->substr(0, exe->rfind('/') + 1) + ModuleFileName(name);
  // RTLD_NOW: a missing library or symbol shows here, not in the middle of a run.
  // RTLD_LOCAL: the module's toolkit stays out of the process's global symbols.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Error::New(std::string("dlopen: ") + ::dlerror());
  ::dlerror();
  void* address = ::dlsym(handle, symbol);
  if (address == nullptr) {
    const char* why = ::dlerror();
    Error err = Error::New(std::string("dlsym ") + symbol + ": " + (why != nullptr ? why : "no such symbol"));
    ::dlclose(handle);  // after reading dlerror: closing may replace its text
    return err;
  }
  return address;
}

}  // namespace orv::platform
