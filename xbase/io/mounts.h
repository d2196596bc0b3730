// What the file system holding a file gives the commit protocol when the
// files may be shared by several machines (a file server), worked out from
// the system's own description of the mount: its type (statfs) and its
// options (/proc/self/mountinfo). POSIX only; not for use outside xbase/io.
//
// Two things follow from it:
//  * The lock scheme. On a local disk a file is locked with both a flock()
//    and an open-file-description fcntl() lock, as the two kinds do not see
//    each other. The kernel's SMB (cifs) and NFS clients send both kinds to
//    the server as the same byte-range lock, where the second conflicts with
//    the first, and NFS grants an exclusive one only to a descriptor open
//    for writing. There one fcntl() lock is taken: the server enforces it
//    against every handle, this machine's other programs' locks of either
//    kind included.
//  * What is missing. A mount whose locks stay on this machine (cifs nobrl,
//    NFS nolock or local_lock; SMB1, where another machine takes an fcntl()
//    lock this one holds), whose syncs do not reach the server's disk
//    (cifs nostrictsync), whose reads may be stale (cifs cache=loose), or a
//    FUSE client (no atomic rename without replace, no exclusive create the
//    server enforces, no sync to the server) cannot keep the guarantees:
//    the programs refuse it before they change anything.
#pragma once

#include <string>

namespace xbase::mounts {

struct Traits {
  // flock() and fcntl() locks become one server lock: take fcntl() only.
  bool one_lock = false;
  // Empty when the file system gives all the commit needs; else one clause
  // naming what is missing and what would give it.
  std::string missing;
};

// The traits of the file system a descriptor's file lives on. Remembered
// per file system, so that each is worked out once per process.
Traits traits_of(int fd);

// What a mount's type and options mean (the parsing kept apart so that it
// can be tried on lines of any system): `fstype` as mountinfo names it
// ("cifs", "nfs4", "fuse.sshfs"), `options` its mount and super options
// joined with commas.
Traits traits_for(const std::string& fstype, const std::string& options);

}  // namespace xbase::mounts
