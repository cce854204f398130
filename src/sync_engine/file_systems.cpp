#include "sync_engine/file_systems.hpp"

#include <sys/vfs.h>

#include <array>

namespace orbitfolio {

namespace {

struct Kind {
  uint32_t magic;
  FileSystemTrust trust;
};

// FAT keeps mtime in 2 s steps and no real ctime, exFAT likewise, but both are local disks
// whose changes the kernel sees. FUSE, SMB, 9p and the network file systems report whatever
// the far side says, and only this machine's own writes raise events. NFS keeps real ctimes.
constexpr std::array<Kind, 11> kKinds = {{
    {0x4d44, {false, true}},       // msdos / vfat
    {0x2011BAB0, {false, true}},   // exfat
    {0x65735546, {false, false}},  // fuse (sshfs, ntfs-3g, …)
    {0x517B, {false, false}},      // smbfs
    {0xFE534D42, {false, false}},  // smb2
    {0xFF534D42, {false, false}},  // cifs
    {0x01021997, {false, false}},  // 9p
    {0x6969, {true, false}},       // nfs
    {0x00C36400, {true, false}},   // ceph
    {0x5346414F, {true, false}},   // afs
    {0x73757245, {true, false}},   // coda
}};

}  // namespace

FileSystemTrust file_system_trust(int64_t f_type) {
  for (const auto& kind : kKinds) {
    if (static_cast<uint32_t>(f_type) == kind.magic) return kind.trust;
  }
  return {};
}

std::optional<FileSystemTrust> file_system_trust_at(const std::filesystem::path& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return std::nullopt;
  return file_system_trust(static_cast<int64_t>(fs.f_type));
}

}  // namespace orbitfolio
