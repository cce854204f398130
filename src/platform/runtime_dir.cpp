#include "platform/runtime_dir.hpp"

#include <glib.h>

#include <cerrno>
#include <cstring>

namespace orbitfolio::platform {

Result<std::string> private_runtime_dir() {
  // The runtime directory is the user's own and is cleared at logout, so nothing piles up.
  gchar* path = g_build_filename(g_get_user_runtime_dir(), "orbitfolio-cloud-sync", nullptr);
  std::string dir(path);
  g_free(path);
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    return Error{dir + ": " + std::strerror(errno)};
  }
  return dir;
}

}  // namespace orbitfolio::platform
