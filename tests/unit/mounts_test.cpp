// What a mount's type and options tell the file layer: the lock scheme
// (one fcntl() lock where the client makes flock() and fcntl() locks one
// server lock) and the mounts refused because they cannot keep the pair
// safe for several machines, each naming the option that is missing.
#ifndef _WIN32
#include "xbase/io/mounts.h"

#include <gtest/gtest.h>

#include <string>

namespace xbase::mounts {
namespace {

struct MountCase {
  const char* fstype;
  const char* options;
  bool one_lock;
  const char* named;  // what the refusal must name; nullptr when the mount is fit
};

TEST(Mounts, TraitsOfEachKindOfMount) {
  const MountCase cases[] = {
      {"ext4", "rw,relatime,rw,errors=remount-ro", false, nullptr},
      {"tmpfs", "rw,nosuid,rw,size=1024k", false, nullptr},
      {"fuseblk", "rw,relatime,rw,user_id=0", false, nullptr},
      {"cifs", "rw,relatime,rw,vers=3.1.1,cache=strict,soft,serverino,actimeo=1", true, nullptr},
      {"smb3", "rw,rw,vers=3.1.1,cache=strict", true, nullptr},
      {"cifs", "rw,rw,vers=3.1.1,cache=strict,nobrl", true, "nobrl"},
      {"cifs", "rw,rw,vers=3.0,nostrictsync", true, "nostrictsync"},
      {"cifs", "rw,rw,vers=3.1.1,cache=loose", true, "cache=strict"},
      {"cifs", "rw,rw,vers=1.0,unix,posixpaths", true, "vers=1.0"},
      // "nobrlx" is no nobrl: options are matched whole.
      {"cifs", "rw,rw,vers=3.1.1,nobrlx", true, nullptr},
      {"nfs4", "rw,relatime,rw,vers=4.2,hard,local_lock=none,addr=10.0.0.1", true, nullptr},
      {"nfs", "rw,rw,vers=3,nolock,local_lock=all", true, "nolock"},
      {"nfs", "rw,rw,vers=3,local_lock=posix", true, "local_lock=posix"},
      {"nfs4", "rw,rw,vers=4.1,local_lock=all", true, "local_lock=all"},
      // flock() locks kept on the node meet no server lock: both kinds.
      {"nfs", "rw,rw,vers=3,local_lock=flock", false, nullptr},
      {"fuse.sshfs", "rw,nosuid,rw,user_id=0", false, "fuse.sshfs"},
      {"fuse.smbnetfs", "rw,rw", false, "cifs"},
      {"fuse", "rw,rw", false, "FUSE"},
  };
  for (const MountCase& c : cases) {
    const Traits traits = traits_for(c.fstype, c.options);
    SCOPED_TRACE(std::string(c.fstype) + " " + c.options);
    EXPECT_EQ(traits.one_lock, c.one_lock);
    if (c.named == nullptr) {
      EXPECT_EQ(traits.missing, "");
    } else {
      EXPECT_NE(traits.missing.find(c.named), std::string::npos) << traits.missing;
    }
  }
}

}  // namespace
}  // namespace xbase::mounts
#endif
