// Functions of a loaded library looked up by name into typed pointers, the
// first one missing remembered for the error. Windows only.
#pragma once

#include <windows.h>

namespace orv::engine {

class DllFunctions {
 public:
  explicit DllFunctions(HMODULE module) : module_(module) {}

  // Fills `fn` with `name`; null when the library lacks it.
  template <class F>
  bool Find(const char* name, F& fn) {
    fn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    return fn != nullptr;
  }
  // The same for a function that must be there.
  template <class F>
  void Need(const char* name, F& fn) {
    if (!Find(name, fn) && !missing_) missing_ = name;
  }
  // The first function Need did not find, or null.
  const char* missing() const { return missing_; }

 private:
  HMODULE module_;
  const char* missing_ = nullptr;
};

}  // namespace orv::engine
