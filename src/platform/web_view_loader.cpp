/*
 * Locates the web view module, loads it with dlopen and calls its entry point. The descriptor
 * stored by use_web_module is read only while the first make_web_view call loads the module, so it
 * has to be set before that call. Without one, the module is searched for by path.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/web_view.hpp"

namespace orbitfolio::platform {
namespace {

constexpr const char* kModuleName = "orbitfolio-cloud-sync-web.so";

int given_module_fd = -1;

// The build tree keeps the module beside the program; an installed program finds it at
// ORBITFOLIO_WEB_MODULE_FROM_BINDIR, relative to its own directory.
Result<std::filesystem::path> find_module() {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{"/proc/self/exe: " + ec.message()};
  const auto dir = program.parent_path();
  std::string reasons;
  for (const auto& candidate : {dir / kModuleName, dir / ORBITFOLIO_WEB_MODULE_FROM_BINDIR}) {
    // With the error_code overload a failed lookup gives false instead of throwing, so an
    // inaccessible candidate is also listed as missing.
    if (std::filesystem::exists(candidate, ec)) return candidate;
    reasons += (reasons.empty() ? "" : "; ") + candidate.string() + " is missing";
  }
  return Error{reasons};
}

Result<MakeWebViewFunction> load_module() {
  std::filesystem::path file;
  if (given_module_fd >= 0) {
    // dlopen takes a path, not a descriptor: 5 becomes /proc/self/fd/5, which still reaches the
    // opened file after its name was replaced.
    file = "/proc/self/fd/" + std::to_string(given_module_fd);
  } else {
    auto found = find_module();
    if (!found) return Error{found.error()};
    file = std::move(found).value();
  }
  // RTLD_NOW makes unresolved symbols fail here, with a reason, rather than at a later call.
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = dlerror();
    return Error{why != nullptr ? why : file.string()};
  }
  auto* make = reinterpret_cast<MakeWebViewFunction>(dlsym(module, kMakeWebViewSymbol));
  if (make == nullptr) return Error{file.string() + " lacks " + kMakeWebViewSymbol};
  return make;
}

}  // namespace

int open_web_module() {
  auto found = find_module();
  return found ? ::open(found->c_str(), O_RDONLY | O_CLOEXEC) : -1;
}

void use_web_module(int fd) {
  given_module_fd = fd;
}

Result<WebViewParts> make_web_view(const WebViewRequest& request) {
  // Initialised once, so a failed load is remembered too and never retried.
  static Result<MakeWebViewFunction> make = load_module();
  if (!make) return Error{"the page module cannot be loaded: " + make.error()};
  WebViewParts parts;
  std::string error;
  if (!(*make)(&request, &parts, &error)) return Error{error};
  return parts;
}

}  // namespace orbitfolio::platform
