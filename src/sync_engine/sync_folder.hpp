#pragma once

// Which folder the cache index's rows and the feed position describe. A run that trusted them
// for another folder would do harm: over an empty mount point it would fill a stand-in folder
// and later push the real folder's old copies over newer versions; in a new folder it would
// take every file for present (downloads answered "not modified") or for synced.
//
// "The same folder" is the folder that holds the marker file whose id the index recorded, with
// the inode recorded with it (a restored copy has another). A moved folder (same device and inode, a new path
// chosen at login) keeps its rows; a folder whose marker or identity differs is refused while
// the configuration still names the synced folder's path, and is taken up afresh (rows set
// aside, feed from revision 0) once the user chooses it at login, as is any other new folder
// or account.

#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "config/app_config.hpp"
#include "db/cache_index.hpp"

namespace orbitfolio {

// The marker at the top of the sync folder, beside README.txt; the walk passes it over.
inline constexpr const char* kFolderMarkerName = ".orbitfolio-folder";

struct FolderClaim {
  // The index's rows were set aside for this folder: the feed must start from revision 0.
  bool fresh = false;
  std::string marker_id;
  int64_t generation = 0;  // the marker's, as the claim found or wrote it
};

// Before a run touches the folder, the index or the service: the configured folder must exist
// (it is never created here) and be the folder the index describes, or be newly chosen. Errors
// are German texts for the user; nothing is changed then.
Result<FolderClaim> claim_sync_folder(CacheIndex& index, const AppConfig& config);

// Counts the folder's generation up, in the marker (durably) and then in the index, once per
// run and before the run's first change to the folder or the service: a copy of the folder put
// back from a backup (marker included) then carries an older generation than the index whenever
// anything changed since the copy was made, and is refused like a replaced folder. A copy made
// after the last change holds what the index describes, so accepting it reverts nothing; and a
// run that changes nothing (the idle cycle) writes and flushes nothing.
class FolderGeneration {
 public:
  FolderGeneration(CacheIndex& index, const AppConfig& config, const FolderClaim& claim)
      : index_(index), config_(config), claim_(claim) {}
  // Advances on the first call of the run; later calls return at once.
  [[nodiscard]] Result<void> before_change();

 private:
  CacheIndex& index_;
  const AppConfig& config_;
  const FolderClaim& claim_;
  bool advanced_ = false;
};

// The user chose the configured folder at login: whatever folder it is, it may be taken up at
// the next run even where its path is the one synced before.
Result<void> confirm_folder_choice(CacheIndex& index);

}  // namespace orbitfolio
