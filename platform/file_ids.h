// The file ids the layer gives (GetFileInformationByHandle's nFileIndexHigh
// and nFileIndexLow). Internal to the layer.
//
// NTFS puts a sequence number in a file id, so a record used again never
// gives an id it gave before; the host's inode numbers are used again at
// once. So an entry's id is not its inode: it is a number drawn from the
// machine's counter (the file kFileIdsFile in the machine root, taken under
// its lock) and kept on the entry itself, as the extended attribute
// kFileIdAttribute. It is drawn the first time the id is asked, also for an
// entry made outside the layer (a test's staging, a copy on the host), and
// kept from then on: it travels with renames, a second name of the file
// shares it, and an entry removed and made again at the same place, by the
// layer or outside it, has none until it is asked, so it gets a new one.
// Nothing of the volume ever gets a number drawn before.
//
// An entry that takes no user attributes (a host link, a host file system
// that keeps none, an entry the host does not let this process change) has
// an id made like NTFS's from the host's: the inode number in the low 48
// bits and, for the sequence, bits of its birth time above them, with the
// top bit set so it never equals a drawn number. That id is stable, and an
// entry made again at the same inode differs from the one before unless
// their birth times agree in those bits.
//
// A copy of the machine folder that keeps extended attributes (cp -a) is a
// clone of the machine, as a disk image is of a volume: its entries keep
// their ids and its counter goes on from where the original's stood, so
// within the copy too no id is given again. A copy without them (cp -r)
// has new files, which draw new ids. A file the layer copies (CopyFileW) is
// a new file with an id of its own, as on NTFS.
#pragma once

#include <sys/stat.h>

#include "platform/win_types.h"

namespace platform {

inline constexpr char kFileIdAttribute[] = "user.veltris.file_id";
inline constexpr char kFileIdsFile[] = ".file-ids";

// The id of the entry open on `fd` (`st` its fstat; `link` when the handle
// is open on a link itself).
ULONGLONG FileIdOfOpen(int fd, const struct stat& st, bool link);

}  // namespace platform
