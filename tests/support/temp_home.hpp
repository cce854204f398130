#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orbitfolio::testing {

// A fresh temporary directory that serves as HOME for one test: the configuration directory,
// config.json and cache_index.db land below it. Restores the old environment afterwards.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path config_dir() const { return root_ / ".config" / "orbitfolio-cloud-sync"; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_appdata_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace orbitfolio::testing
