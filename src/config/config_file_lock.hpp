#pragma once

// The lock that every writer of config.json holds, whichever process it is in: flock on
// config.lock beside the file. A read-modify-write of config.json (recording a feed position)
// must not interleave with a login or logout in another program.

namespace orbitfolio {

class ConfigFileLock {
 public:
  // Waits for the lock. Where config.lock cannot be opened the lock is not taken: the writes
  // themselves stay atomic (temporary file and rename), only their order is then unguarded.
  ConfigFileLock();
  ~ConfigFileLock();
  ConfigFileLock(const ConfigFileLock&) = delete;
  ConfigFileLock& operator=(const ConfigFileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace orbitfolio
