// kivrun: the host program. Loads libkivkernel.so, attaches it to the stand-in host and reports.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  const char* library = argc > 1 ? argv[1] : "libkivkernel.so";
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "kivrun: %s\n", dlerror());
    return 1;
  }
  auto identity = reinterpret_cast<const char* (*)()>(dlsym(handle, "KiVBuildIdentity"));
  std::printf("kivkernel %s\n", identity ? identity() : "(no identity)");
  return 0;
}
