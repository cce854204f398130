#include "sync_engine/sync_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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

constexpr const char* kGenerationHeader = "generation ";
constexpr const char* kFolderGeneration = "folder_generation";
// The marker is a few lines; anything larger is not ours.
constexpr size_t kMaxMarkerBytes = 4096;

struct Marker {
  std::string id;
  int64_t generation = 0;  // 0: a marker written before generations were kept
};

struct FolderIdentity {
  std::optional<Marker> marker;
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

// Read from the folder's own descriptor, never through a link, never blocking (a FIFO or a
// device put in its place must not hang the run or fill the memory), and at most a few KiB.
std::optional<Marker> read_marker(int folder_fd) {
  const int fd = ::openat(folder_fd, kFolderMarkerName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text(kMaxMarkerBytes + 1, '\0');
  ssize_t got = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kMaxMarkerBytes)) {
    got = ::read(fd, text.data(), text.size());
  }
  ::close(fd);
  if (got < 0 || static_cast<size_t>(got) > kMaxMarkerBytes) return std::nullopt;
  text.resize(static_cast<size_t>(got));
  if (!text.starts_with(kMarkerHeader)) return std::nullopt;
  Marker marker;
  const auto end = text.find('\n');
  marker.id = text.substr(
      std::string_view(kMarkerHeader).size(),
      end == std::string::npos ? std::string::npos : end - std::string_view(kMarkerHeader).size());
  if (const auto at = text.find(std::string("\n") + kGenerationHeader); at != std::string::npos) {
    marker.generation = std::atoll(text.c_str() + at + 1 + std::string_view(kGenerationHeader).size());
  }
  return marker;
}

std::optional<FolderIdentity> identify(const std::string& folder) {
  if (folder.empty()) return std::nullopt;
  // Links are followed: a folder reached through a link is the folder it leads to.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<FolderIdentity> identity;
  if (::fstat(fd, &st) == 0) {
    identity =
        FolderIdentity{read_marker(fd), static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino)};
  }
  ::close(fd);
  return identity;
}

std::string new_folder_id() {
  return random_hex(32);
}

Result<void> write_marker(const fs::path& folder, const Marker& marker) {
  return write_file_atomically(folder / kFolderMarkerName,
                               std::string(kMarkerHeader) + marker.id +
                                   "\nDiese Datei kennzeichnet den Sync-Ordner von Orbitfolio Cloud Sync. "
                                   "Bitte nicht löschen.\n" +
                                   kGenerationHeader + std::to_string(marker.generation) + "\n");
}

// The marker goes to disk before the index records its generation: a marker behind the index
// can then only be a folder put back, never a power cut.
Result<void> write_generation(CacheIndex& index, const std::string& folder, const Marker& marker) {
  if (auto written = write_marker(folder, marker); !written) return written;
  if (auto noted = index.put_number(kFolderGeneration, marker.generation); !noted) return noted;
  return index.commit();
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
Result<Marker> take_up(CacheIndex& index, const AppConfig& config, const FolderIdentity& identity) {
  const Marker marker = identity.marker.value_or(Marker{new_folder_id(), 0});
  for (auto stored :
       {index.put_text(kFolderId, marker.id), index.put_text(kFolderPath, config.local_folder),
        index.put_number(kFolderDevice, identity.device), index.put_number(kFolderInode, identity.inode),
        index.put_number(kOwnerCustomer, static_cast<int64_t>(config.customer_id)),
        index.put_text(kOwnerUsername, config.username)}) {
    if (!stored) return Error{stored.error()};
  }
  if (auto written = write_generation(index, config.local_folder, marker); !written)
    return Error{written.error()};
  return marker;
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
  for (const Result<void>& read :
       {as_void(id), as_void(path), as_void(device), as_void(inode), as_void(customer), as_void(username)}) {
    if (!read) return Error{read.error()};
  }

  if (!*id) {
    // Rows from before the folder was recorded describe this folder, unless it lost its files.
    auto rows = index.has_rows();
    if (!rows) return Error{rows.error()};
    if (*rows && areas_are_empty(config.local_folder))
      return Error{other_folder_message(config.local_folder)};
    auto taken = take_up(index, config, *identity);
    if (!taken) return Error{taken.error()};
    return FolderClaim{false, taken->id, taken->generation};
  }

  const bool same_account =
      **customer == static_cast<int64_t>(config.customer_id) && **username == config.username;
  // The device number is not compared: a removable drive may get another one each time it is
  // plugged in, while the folder's inode and marker stay.
  auto generation = index.get_number(kFolderGeneration);
  if (!generation) return Error{generation.error()};
  // A marker older than the index: the folder was put back from a backup (its inode may even be
  // the old one). Its files are older than what was synced, so it is no longer that folder.
  const bool restored = identity->marker && identity->marker->generation < generation->value_or(0);
  const bool same_folder =
      identity->marker && identity->marker->id == **id && identity->inode == **inode && !restored;
  if (same_account && same_folder) {
    if (**path != config.local_folder || **device != identity->device) {
      for (auto noted : {index.put_text(kFolderPath, config.local_folder),
                         index.put_number(kFolderDevice, identity->device)}) {
        if (!noted) return Error{noted.error()};
      }
    }
    return FolderClaim{false, identity->marker->id, identity->marker->generation};
  }
  if (same_account && **path == config.local_folder) return Error{other_folder_message(config.local_folder)};

  // Another account, or a folder newly chosen: what the index knows belongs elsewhere.
  if (auto aside = index.set_aside_rows(); !aside) return Error{aside.error()};
  auto taken = take_up(index, config, *identity);
  if (!taken) return Error{taken.error()};
  return FolderClaim{true, taken->id, taken->generation};
}

Result<void> FolderGeneration::before_change() {
  if (advanced_) return {};
  if (auto written =
          write_generation(index_, config_.local_folder, Marker{claim_.marker_id, claim_.generation + 1});
      !written) {
    return written;
  }
  advanced_ = true;
  return {};
}

Result<void> confirm_folder_choice(CacheIndex& index) {
  if (auto cleared = index.put_text(kFolderPath, ""); !cleared) return cleared;
  return index.commit();
}

}  // namespace orbitfolio
