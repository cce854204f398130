#include "sync_engine/sync_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <system_error>

#include "common/fs_util.hpp"
#include "common/secrets.hpp"

namespace orbitfolio {

namespace {

namespace fs = std::filesystem;

constexpr const char* kMarkerHeader = "orbitfolio-folder ";
// Keys of the index's settings.
constexpr const char* kFolderId = "folder_id";
constexpr const char* kFolderPath = "folder_path";
constexpr const char* kFolderDevice = "folder_device";
constexpr const char* kFolderInode = "folder_inode";
constexpr const char* kOwnerCustomer = "owner_customer_id";
constexpr const char* kOwnerUsername = "owner_username";

struct FolderIdentity {
  std::optional<std::string> marker;
  int64_t device = 0;
  int64_t inode = 0;
};

std::string missing_folder_message(const std::string& folder) {
  return "Sync-Ordner nicht gefunden: " + folder +
         ". Ist das Laufwerk eingebunden? Ein anderer Ordner wird über eine neue Anmeldung gewählt.";
}

std::string other_folder_message(const std::string& folder) {
  return "Der Sync-Ordner " + folder +
         " ist nicht mehr der Ordner, der zuletzt synchronisiert wurde (leer, ersetzt oder nicht "
         "eingebunden). Es wurde nichts verändert. Soll dieser Ordner verwendet werden, bitte neu "
         "anmelden und ihn wählen.";
}

std::optional<std::string> read_marker(const fs::path& folder) {
  std::ifstream in(folder / kFolderMarkerName);
  std::string line;
  if (!in || !std::getline(in, line) || !line.starts_with(kMarkerHeader)) return std::nullopt;
  return line.substr(std::string_view(kMarkerHeader).size());
}

std::optional<FolderIdentity> identify(const std::string& folder) {
  struct stat st {};
  // Links are followed: a folder reached through a link is the folder it leads to.
  if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderIdentity{read_marker(folder), static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino)};
}

std::string new_folder_id() {
  return random_hex(32);
}

Result<void> write_marker(const fs::path& folder, const std::string& id) {
  return write_file_atomically(folder / kFolderMarkerName,
                               std::string(kMarkerHeader) + id +
                                   "\nDiese Datei kennzeichnet den Sync-Ordner von Orbitfolio Cloud Sync. "
                                   "Bitte nicht löschen.\n");
}

// Nothing in either area: what an empty mount point or a freshly made folder looks like.
bool areas_are_empty(const fs::path& folder) {
  std::error_code ec;
  for (const char* area : {"company", "user"}) {
    if (fs::directory_iterator(folder / area, ec) != fs::directory_iterator()) return false;
  }
  return true;
}

// Records the folder (and the account) whose state the index holds from now on.
Result<void> take_up(CacheIndex& index, const AppConfig& config, const FolderIdentity& identity) {
  const std::string id = identity.marker.value_or(new_folder_id());
  if (!identity.marker) {
    if (auto written = write_marker(config.local_folder, id); !written) return written;
  }
  for (auto stored : {index.put_text(kFolderId, id), index.put_text(kFolderPath, config.local_folder),
                      index.put_number(kFolderDevice, identity.device), index.put_number(kFolderInode, identity.inode),
                      index.put_number(kOwnerCustomer, static_cast<int64_t>(config.customer_id)),
                      index.put_text(kOwnerUsername, config.username)}) {
    if (!stored) return stored;
  }
  return index.commit();
}

template <typename T>
Result<void> as_void(const Result<T>& result) {
  if (!result) return Error{result.error()};
  return {};
}

}  // namespace

Result<FolderClaim> claim_sync_folder(CacheIndex& index, const AppConfig& config) {
  const auto identity = identify(config.local_folder);
  if (!identity) return Error{missing_folder_message(config.local_folder)};

  auto id = index.get_text(kFolderId);
  auto path = index.get_text(kFolderPath);
  auto device = index.get_number(kFolderDevice);
  auto inode = index.get_number(kFolderInode);
  auto customer = index.get_number(kOwnerCustomer);
  auto username = index.get_text(kOwnerUsername);
  for (const Result<void>& read : {as_void(id), as_void(path), as_void(device), as_void(inode), as_void(customer),
                                   as_void(username)}) {
    if (!read) return Error{read.error()};
  }

  if (!*id) {
    // Rows from before the folder was recorded describe this folder, unless it lost its files.
    auto rows = index.has_rows();
    if (!rows) return Error{rows.error()};
    if (*rows && areas_are_empty(config.local_folder)) return Error{other_folder_message(config.local_folder)};
    if (auto taken = take_up(index, config, *identity); !taken) return Error{taken.error()};
    return FolderClaim{false};
  }

  const bool same_account = **customer == static_cast<int64_t>(config.customer_id) && **username == config.username;
  // The device number is not compared: a removable drive may get another one each time it is
  // plugged in, while the folder's inode and marker stay.
  const bool same_folder = identity->marker == **id && identity->inode == **inode;
  if (same_account && same_folder) {
    if (**path != config.local_folder || **device != identity->device) {
      for (auto noted : {index.put_text(kFolderPath, config.local_folder), index.put_number(kFolderDevice, identity->device)}) {
        if (!noted) return Error{noted.error()};
      }
    }
    return FolderClaim{false};
  }
  if (same_account && **path == config.local_folder) return Error{other_folder_message(config.local_folder)};

  // Another account, or a folder newly chosen: what the index knows belongs elsewhere.
  if (auto aside = index.set_aside_rows(); !aside) return Error{aside.error()};
  if (auto taken = take_up(index, config, *identity); !taken) return Error{taken.error()};
  return FolderClaim{true};
}

Result<void> confirm_folder_choice(CacheIndex& index) {
  if (auto cleared = index.put_text(kFolderPath, ""); !cleared) return cleared;
  return index.commit();
}

}  // namespace orbitfolio
