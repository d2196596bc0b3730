// The mount a file lives on and what it gives (mounts.h). The mount is
// found in /proc/self/mountinfo by the device number of the file; where that
// cannot be read, the file system type statfs() reports decides alone.
#include "xbase/io/mounts.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace xbase::mounts {

namespace {

// statfs() types of the clients that need one lock or cannot be used.
constexpr unsigned long kCifsMagic = 0xFF534D42;
constexpr unsigned long kSmb2Magic = 0xFE534D42;
constexpr unsigned long kNfsMagic = 0x6969;
constexpr unsigned long kFuseMagic = 0x65735546;

bool has_option(const std::string& options, const std::string& option) {
  std::stringstream list(options);
  std::string item;
  while (std::getline(list, item, ','))
    if (item == option) return true;
  return false;
}

std::string option_value(const std::string& options, const std::string& key) {
  std::stringstream list(options);
  std::string item;
  while (std::getline(list, item, ','))
    if (item.rfind(key + "=", 0) == 0) return item.substr(key.size() + 1);
  return {};
}

// The type and the options (mount options, then super options) of the
// mount whose device is `dev`; false if mountinfo has none.
bool find_mount(dev_t dev, std::string* fstype, std::string* options) {
  std::ifstream info("/proc/self/mountinfo");
  const std::string wanted = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::string line;
  bool found = false;
  while (std::getline(info, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream fields(line);
    std::string id, parent, device, root, point, mount_options, word;
    if (!(fields >> id >> parent >> device >> root >> point >> mount_options)) continue;
    if (device != wanted) continue;
    while (fields >> word && word != "-") {
    }
    std::string type, source, super_options;
    if (!(fields >> type >> source >> super_options)) continue;
    // The last of several mounts of one file system is as good as any.
    *fstype = type;
    *options = mount_options + "," + super_options;
    found = true;
  }
  return found;
}

Traits from_magic(unsigned long magic) {
  Traits traits;
  if (magic == kCifsMagic || magic == kSmb2Magic || magic == kNfsMagic) traits.one_lock = true;
  if (magic == kFuseMagic) return traits_for("fuse", "");
  return traits;
}

}  // namespace

Traits traits_for(const std::string& fstype, const std::string& options) {
  Traits traits;
  if (fstype == "cifs" || fstype == "smb3") {
    traits.one_lock = true;
    // SMB1 (even with the Unix extensions) keeps fcntl() locks of a
    // handle holding an oplock on this machine: another machine takes the
    // same lock as if none were held.
    if (option_value(options, "vers") == "1.0")
      traits.missing =
          "its locks are not seen by other machines (SMB1, cifs vers=1.0): mount it with vers=3.1.1";
    else if (has_option(options, "nobrl"))
      traits.missing = "its locks stay on this machine (cifs nobrl): mount it without nobrl";
    else if (has_option(options, "nostrictsync"))
      traits.missing =
          "its syncs do not reach the server's disk (cifs nostrictsync): mount it without nostrictsync";
    else if (option_value(options, "cache") == "loose")
      traits.missing =
          "other machines' changes may be read stale (cifs cache=loose): mount it with cache=strict";
  } else if (fstype == "nfs" || fstype == "nfs4") {
    traits.one_lock = true;
    const std::string local = option_value(options, "local_lock");
    if (has_option(options, "nolock") || local == "all" || local == "posix")
      traits.missing =
          "its locks stay on this machine (nfs nolock or local_lock=" + (local.empty() ? "all" : local) +
          "): mount it with local_lock=none";
    // flock() locks kept on this machine do not meet the server's lock.
    else if (local == "flock")
      traits.one_lock = false;
  } else if (fstype == "fuse" || fstype.rfind("fuse.", 0) == 0) {
    traits.missing = "a FUSE client (" + fstype +
                     ") gives no rename without replace, no exclusive create, locks or syncs the "
                     "server keeps: mount the share with the kernel's cifs (SMB3) or nfs (NFSv4) client";
  }
  return traits;
}

Traits traits_of(int fd) {
  static std::vector<std::pair<dev_t, Traits>> known;
  struct stat st {};
  if (fstat(fd, &st) != 0) return {};
  for (const auto& [dev, traits] : known)
    if (dev == st.st_dev) return traits;
  std::string fstype, options;
  Traits traits;
  if (find_mount(st.st_dev, &fstype, &options)) {
    traits = traits_for(fstype, options);
  } else {
    struct statfs fs {};
    if (fstatfs(fd, &fs) == 0) traits = from_magic(static_cast<unsigned long>(fs.f_type));
  }
  known.emplace_back(st.st_dev, traits);
  return traits;
}

}  // namespace xbase::mounts
