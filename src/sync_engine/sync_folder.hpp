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

// Counts the folder's generation up, in the marker (durably) and then in the index: every run
// that goes ahead with the folder does this once, so that a copy of the folder put back from a
// backup (marker included) carries an older generation than the index and is refused like a
// replaced folder.
Result<void> advance_folder_generation(CacheIndex& index, const AppConfig& config, const FolderClaim& claim);

// The user chose the configured folder at login: whatever folder it is, it may be taken up at
// the next run even where its path is the one synced before.
Result<void> confirm_folder_choice(CacheIndex& index);

}  // namespace orbitfolio
