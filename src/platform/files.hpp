#pragma once
// POSIX file primitives with the program's write discipline: every file is written to
// a sibling whose name ends in ".tmp" and flushed, then renamed over its final name (or
// hard-linked to it when an existing file must never be replaced), and the folder is
// flushed too. Every descriptor is opened with O_CLOEXEC so that no child process
// inherits one.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace norva::files {

enum class FileError {
  not_found,
  is_directory,
  is_link,
  not_regular,
  exists,
  too_large,
  io,
};

template <class T>
using FileResult = std::expected<T, FileError>;
using FileStatus = std::expected<void, FileError>;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// The temporary sibling of a final name: the same name with ".tmp" appended.
std::filesystem::path temp_sibling(const std::filesystem::path& final_path);

// Creates the folder and every missing parent; existing folders are fine.
FileStatus create_directories(const std::filesystem::path& dir);

// temp sibling -> write -> fsync -> rename over `final_path` -> fsync of the folder.
// A folder standing at `final_path` fails with is_directory; the temp file is removed
// on every failure.
FileStatus write_atomic(const std::filesystem::path& final_path, std::string_view bytes, mode_t mode = 0600);

// Like write_atomic, but the temp file is hard-linked to `final_path`, which fails with
// `exists` when that name is taken: an existing file is never replaced. The temp file
// is "<final name>.<16 random hex digits>.tmp", created anew (O_EXCL) by this write
// alone, so neither a leftover of an earlier write nor a concurrent writer of the same
// name can reach the file of another write. What each outcome leaves behind:
// - success: the final file, complete; the temp name removed.
// - `exists`: the file already at the final name untouched; the temp name removed.
// - a failure creating, writing or flushing the temp file: the final name untouched,
//   the temp file removed.
// - a failure linking for another reason: the final name absent, the temp file removed.
// - io from flushing the folder after the link: the final file is in place and
//   complete but may not survive a power loss.
// - a crash before the link: at most an orphaned temp file, never read or reused.
//   A crash between link and removal: the final file complete, and its temp name as a
//   second name of it, which no later write opens.
FileStatus write_once(const std::filesystem::path& final_path, std::string_view bytes, mode_t mode = 0600);

// An exclusive advisory lock (flock) on a file, held until dropped. Every process that
// locks the same file waits for the holder; the kernel drops the lock when the holder
// ends, however it ends.
class ExclusiveFileLock {
 public:
  ExclusiveFileLock() = default;  // holds nothing
  ExclusiveFileLock(ExclusiveFileLock&&) noexcept = default;
  ExclusiveFileLock& operator=(ExclusiveFileLock&&) = delete;
  ~ExclusiveFileLock() { release(); }

  // Opens `path` (created 0600 when missing, never through a symbolic link) and waits
  // for the lock. A name that is not a plain file fails with not_regular.
  static FileResult<ExclusiveFileLock> acquire(const std::filesystem::path& path);
  bool held() const noexcept { return static_cast<bool>(fd_); }
  void release() noexcept;

 private:
  UniqueFd fd_;
};

// Opens a file for reading without following a symbolic link at the last component
// and checks what was opened: a folder gives is_directory, a link is_link, any other
// non-regular file not_regular.
FileResult<UniqueFd> open_regular_nofollow(const std::filesystem::path& path);

// Reads the whole descriptor, at most `limit` bytes; more fails with too_large.
FileResult<std::string> read_bounded(int fd, std::size_t limit);
FileResult<std::string> read_regular_file_bounded(const std::filesystem::path& path, std::size_t limit);

// Attribute check without following links: a folder or a symbolic link is refused.
FileStatus refuse_link_or_directory(const std::filesystem::path& path);

// Removes a file; a missing one is not_found.
FileStatus remove_file(const std::filesystem::path& path);

struct DirEntry {
  std::string name;
  std::int64_t modified_ns = 0;
  bool is_regular = false;
  bool is_directory = false;
  bool is_link = false;
};
// Lists a folder's entries (without "." and ".."), attributes read without following links.
FileResult<std::vector<DirEntry>> list_directory(const std::filesystem::path& dir);
// The same for the folder `dir_fd` holds, whatever stands at its path now. `dir_fd`
// keeps its own position: the listing reads through a description of its own.
FileResult<std::vector<DirEntry>> list_directory(int dir_fd);

// Writes `bytes` to `name` in the folder `dir_fd` holds, through `temp_name` in the same
// folder: whatever stands at the temp name (a leftover of a crash, or something put
// there) is removed, never opened, and the temp file is made anew (O_EXCL, O_NOFOLLOW),
// written, flushed, closed and renamed over `name`. Nothing is reached through a path,
// so a folder or link put at the folder's name meanwhile gets nothing. Where another
// user may write into the folder, a name put back between the removal and the create
// fails the write; it is never written through. A failure leaves `name` as it was and
// removes the temp file this write made. The folder itself is not flushed: the caller
// flushes `dir_fd` where the new name must survive a power loss.
FileStatus replace_at(int dir_fd, const std::string& name, const std::string& temp_name, std::string_view bytes,
                      mode_t mode = 0600);

FileStatus fsync_directory(const std::filesystem::path& dir);

// Creates `dir` and its missing parents; an existing folder (also through a link)
// counts as created, a file in the way gives exists. `owned` is the program's own folder
// that `dir` lies in (or `dir` itself). Every folder this call makes is flushed into its
// parent before the next is made, and so is every folder below `owned` that it finds:
// an earlier call may have made one and failed to flush it, and nothing on disk tells
// the two apart. `owned` itself, found or made, is flushed into the user's folder that
// holds it, whoever made it; found, only until a flush of it has succeeded in this
// process while its path names that same folder (a handle of it is kept, so one made
// again in its place is flushed again even when it gets the old one's inode number), so
// that later calls open no more than the folders below it. One renamed away and back is
// not flushed again. Once this has returned, none of them can vanish in a power loss.
// Folders above `owned` are opened only to take a folder made now, or `owned` itself:
// those further up are the user's, may be closed to listing (a 0711 home) or lie on a
// file system that cannot flush a folder. Each folder it makes is 0700 whatever the
// umask, as start-up makes the program's folders (and as the XDG rules ask of a missing
// data folder): one made again after the user removed it during a run is as private as
// the first. A folder found keeps its mode.
FileStatus create_directories_flushed(const std::filesystem::path& dir, const std::filesystem::path& owned);

// Makes `dir` a folder of mode 0700: created so when missing (with any missing parent,
// 0700 too, as the XDG rules ask), whatever the umask, and set so when it is there with
// another mode. A folder owned by another user is left as it is and gives not_regular,
// a symbolic link at `dir` is_link, a file in the way exists; a mode that cannot be
// set gives io. Ownership and mode are judged on the folder opened, never by its path.
FileStatus create_private_directory(const std::filesystem::path& dir);

// What open_private_directory does with a folder whose mode cannot be narrowed to 0700
// (a file system without Unix modes, such as vfat, refuses the change or ignores it).
enum class Unnarrowable {
  refuse,                    // io, as create_private_directory
  keep_if_none_else_writes,  // kept when no group or other write bit is left; else io
};
// create_private_directory, and a handle (O_RDONLY, O_DIRECTORY, close-on-exec) of the
// very folder that passed the checks, so that what is written into it later cannot go
// into another folder put at its name.
FileResult<UniqueFd> open_private_directory(const std::filesystem::path& dir,
                                            Unnarrowable unnarrowable = Unnarrowable::refuse);

}  // namespace norva::files
