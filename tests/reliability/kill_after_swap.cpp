// Loaded into orbitfolio-sync by kill_test.py (LD_PRELOAD): the program kills itself right after
// its first successful renameat2(RENAME_EXCHANGE), the instant a downloaded version has taken
// the place of a local file and the file it displaced has not yet been dealt with. No request
// lies between the two steps, so no fault of the service can hold the program there.
#include <dlfcn.h>
#include <linux/fs.h>
#include <signal.h>

extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                         unsigned int flags) {
  using Real = int (*)(int, const char*, int, const char*, unsigned int);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "renameat2"));
  const int result = real(olddirfd, oldpath, newdirfd, newpath, flags);
  if (result == 0 && (flags & RENAME_EXCHANGE) != 0) raise(SIGKILL);
  return result;
}
