// Test helper, preloaded into the program: makes the application-indicator libraries look
// absent, as on a system that has none, while every other dlopen works as usual.

#include <dlfcn.h>

#include <cstring>

extern "C" void* dlopen(const char* file, int mode) {
  using Dlopen = void* (*)(const char*, int);
  static const auto real = reinterpret_cast<Dlopen>(dlsym(RTLD_NEXT, "dlopen"));
  if (file != nullptr && std::strstr(file, "appindicator3") != nullptr) return nullptr;
  return real(file, mode);
}
