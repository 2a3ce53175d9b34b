#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/digest.hpp"
#include "platform/files_testing.hpp"

namespace norva::files {
namespace {

testing::SystemCalls& calls() {
  static testing::SystemCalls c;
  return c;
}

FileError from_errno(int err) {
  switch (err) {
    case ENOENT:
      return FileError::not_found;
    case EISDIR:
      return FileError::is_directory;
    case ELOOP:
      return FileError::is_link;
    case EEXIST:
      return FileError::exists;
    default:
      return FileError::io;
  }
}

// A rename over a folder (empty or not) is is_directory.
FileError rename_error(int err) {
  return err == EISDIR || err == ENOTEMPTY || err == EEXIST ? FileError::is_directory : from_errno(err);
}

FileStatus write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = calls().write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError::io);
    }
    // A write that takes nothing would take nothing again: the disk refuses the bytes.
    if (n == 0) return std::unexpected(FileError::io);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::filesystem::path parent_or_dot(const std::filesystem::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Checks that `fd` (a temp file just created) is a plain file, writes and flushes it,
// and closes it. not_regular from the check, io from a later step.
FileStatus fill_and_close(UniqueFd fd, std::string_view bytes) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(FileError::not_regular);
  }
  if (auto w = write_all(fd.get(), bytes); !w || calls().fsync(fd.get()) != 0) return std::unexpected(FileError::io);
  if (::close(fd.release()) != 0) return std::unexpected(FileError::io);
  return {};
}

// fill_and_close of the file just created at `tmp`; on a failure after the check the
// file at `tmp` is removed.
FileStatus fill_temp(UniqueFd fd, const std::filesystem::path& tmp, std::string_view bytes) {
  auto filled = fill_and_close(std::move(fd), bytes);
  if (!filled && filled.error() == FileError::io) ::unlink(tmp.c_str());
  return filled;
}

// Writes and flushes the temp sibling; returns its path.
FileResult<std::filesystem::path> write_temp(const std::filesystem::path& final_path, std::string_view bytes,
                                             mode_t mode) {
  auto tmp = temp_sibling(final_path);
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return std::unexpected(from_errno(errno));
  if (auto filled = fill_temp(std::move(fd), tmp, bytes); !filled) return std::unexpected(filled.error());
  return tmp;
}

// "<final name>.<16 random hex digits>.tmp", a name no other write uses.
FileResult<std::filesystem::path> unique_temp_name(const std::filesystem::path& final_path) {
  std::uint8_t random[8];
  std::size_t got = 0;
  while (got < sizeof random) {
    ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError::io);
    }
    got += static_cast<std::size_t>(n);
  }
  // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict) on "." + text.
  auto tmp = final_path;
  tmp += ".";
  tmp += digest::to_hex(random);
  tmp += ".tmp";
  return tmp;
}

// Creates and fills a temporary file of this write alone: created with O_EXCL, so a
// file already standing at the name (left by a crash, or planted) is never opened.
FileResult<std::filesystem::path> write_unique_temp(const std::filesystem::path& final_path, std::string_view bytes,
                                                    mode_t mode) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto tmp = unique_temp_name(final_path);
    if (!tmp) return std::unexpected(tmp.error());
    UniqueFd fd(::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) {
      if (errno == EEXIST) continue;
      return std::unexpected(from_errno(errno));
    }
    if (auto filled = fill_temp(std::move(fd), *tmp, bytes); !filled) return std::unexpected(filled.error());
    return tmp;
  }
  return std::unexpected(FileError::io);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::filesystem::path temp_sibling(const std::filesystem::path& final_path) {
  auto tmp = final_path;
  tmp += ".tmp";
  return tmp;
}

FileStatus create_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(ec == std::errc::file_exists || ec == std::errc::not_a_directory ? FileError::exists
                                                                                            : FileError::io);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(FileError::exists);
  return {};
}

FileStatus fsync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(calls().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd) return std::unexpected(from_errno(errno));
  if (calls().fsync(fd.get()) != 0) return std::unexpected(FileError::io);
  return {};
}

namespace {

// Where a path lies against a folder, compared part by part.
enum class Place { elsewhere, at, below };

Place place_of(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (const auto& b : base) {
    if (b.empty()) continue;  // a trailing separator
    if (p == path.end() || *p != b) return Place::elsewhere;
    ++p;
  }
  for (; p != path.end(); ++p) {
    if (!p->empty()) return Place::below;
  }
  return Place::at;
}

// Makes one folder; whether it was made now. A folder already there (also through a
// link) is fine, anything else in the way gives exists. `found`, when given, gets the
// attributes of a folder that was there.
FileResult<bool> make_directory(const std::filesystem::path& at, mode_t mode, struct stat* found = nullptr) {
  if (::mkdir(at.c_str(), mode) == 0) return true;
  if (errno != EEXIST) return std::unexpected(errno == ENOTDIR ? FileError::exists : FileError::io);
  struct stat st {};
  if (calls().stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(FileError::exists);
  if (found != nullptr) *found = st;
  return false;
}

// The program's own folders whose entry in the user's folder above them this process has
// flushed, each with a handle of the folder its path named then. An entry is the same on
// disk while the path names that same folder; a folder removed and made again (by the
// user, or by a library that does not flush) is another one and is flushed again. Device
// and inode numbers alone cannot tell: ext4 gives a new folder the number of one just
// removed. The handle can: while it is open, a local file system keeps the old folder's
// inode, so no new folder gets its number; where the number may come back all the same
// (a network file system), the old folder's handle shows no links or cannot be examined.
// A folder renamed away and back is the same folder, and is not flushed again.
class AnchoredFolders {
 public:
  // Whether `path`, whose folder has the attributes `at_path`, is the folder noted there.
  bool holds(const std::filesystem::path& path, const struct stat& at_path) {
    std::lock_guard lock(mutex_);
    auto f = std::find_if(folders_.begin(), folders_.end(), [&](const Folder& each) { return each.path == path; });
    if (f == folders_.end()) return false;
    struct stat held {};
    return calls().fstat(f->handle.get(), &held) == 0 && held.st_nlink > 0 && held.st_dev == at_path.st_dev &&
           held.st_ino == at_path.st_ino;
  }
  void note(const std::filesystem::path& path, UniqueFd handle) {
    std::lock_guard lock(mutex_);
    std::erase_if(folders_, [&](const Folder& f) { return f.path == path; });
    folders_.push_back(Folder{path, std::move(handle)});
  }

 private:
  struct Folder {
    std::filesystem::path path;
    UniqueFd handle;
  };
  std::mutex mutex_;
  std::vector<Folder> folders_;
};

AnchoredFolders& anchored_folders() {
  static AnchoredFolders folders;
  return folders;
}

}  // namespace

FileStatus create_directories_flushed(const std::filesystem::path& dir, const std::filesystem::path& owned) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    if (part.empty()) continue;
    at /= part;
    if (!at.has_relative_path()) continue;  // the root: nothing to flush it into
    struct stat attributes {};
    // 0700 as start-up makes the program's folders; the umask may only take bits away.
    auto made = make_directory(at, 0700, &attributes);
    if (!made) return std::unexpected(made.error());
    const Place place = place_of(at, owned);
    if (!*made) {
      // A folder found above the program's own one is the user's, and the program never
      // made it: its parent is not opened.
      if (place == Place::elsewhere) continue;
      // The program's own folder may have been made by anyone (start-up, the web view,
      // an earlier run that lost power): its entry is flushed into the user's folder
      // once in each process, and again while no flush has succeeded.
      if (place == Place::at && anchored_folders().holds(at, attributes)) continue;
    }
    // The handle is taken before the flush: should another folder be put in its place
    // meanwhile, the one noted is not the one found next, which is then flushed again. A
    // handle that cannot be had notes nothing: the next call flushes the folder again.
    UniqueFd handle;
    if (place == Place::at) handle.reset(calls().open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (auto flushed = fsync_directory(parent_or_dot(at)); !flushed) return flushed;
    if (handle) anchored_folders().note(at, std::move(handle));
  }
  return {};
}

FileResult<UniqueFd> open_private_directory(const std::filesystem::path& dir, Unnarrowable unnarrowable) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    if (part.empty()) continue;
    at /= part;
    if (!at.has_relative_path()) continue;
    // mkdir's mode passes through the umask, which may only take bits away: 0700 stays
    // 0700 or less, never more.
    if (auto made = make_directory(at, 0700); !made) return std::unexpected(made.error());
  }
  // Never through a link: a folder elsewhere is not the program's to narrow. What is
  // judged below is the folder opened here, whatever is put at its path meanwhile.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno != ENOTDIR && errno != ELOOP) return std::unexpected(from_errno(errno));
    struct stat st {};
    return std::unexpected(::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? FileError::is_link
                                                                                  : FileError::exists);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(FileError::io);
  if (st.st_uid != ::geteuid()) return std::unexpected(FileError::not_regular);
  if ((st.st_mode & 07777) == 0700) return fd;
  const bool narrowed = calls().fchmod(fd.get(), 0700) == 0;
  if (unnarrowable == Unnarrowable::refuse) {
    if (!narrowed) return std::unexpected(FileError::io);
    return fd;
  }
  // A file system without Unix modes refuses the change or takes it without effect:
  // what counts is the mode the folder shows now.
  if (::fstat(fd.get(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::unexpected(FileError::io);
  return fd;
}

FileStatus create_private_directory(const std::filesystem::path& dir) {
  auto fd = open_private_directory(dir);
  if (!fd) return std::unexpected(fd.error());
  return {};
}

FileStatus write_atomic(const std::filesystem::path& final_path, std::string_view bytes, mode_t mode) {
  auto tmp = write_temp(final_path, bytes, mode);
  if (!tmp) return std::unexpected(tmp.error());
  if (::rename(tmp->c_str(), final_path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return std::unexpected(rename_error(err));
  }
  return fsync_directory(parent_or_dot(final_path));
}

FileStatus write_once(const std::filesystem::path& final_path, std::string_view bytes, mode_t mode) {
  auto tmp = write_unique_temp(final_path, bytes, mode);
  if (!tmp) return std::unexpected(tmp.error());
  int rc = ::link(tmp->c_str(), final_path.c_str());
  int err = errno;
  ::unlink(tmp->c_str());
  if (rc != 0) return std::unexpected(from_errno(err));
  return fsync_directory(parent_or_dot(final_path));
}

void ExclusiveFileLock::release() noexcept {
  // Unlocked before the close: a child being spawned may hold a copy of the descriptor
  // until its exec, which would otherwise keep the lock alive.
  if (fd_) ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

FileResult<ExclusiveFileLock> ExclusiveFileLock::acquire(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!fd) return std::unexpected(from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(FileError::io);
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileError::not_regular);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(FileError::io);
  }
  ExclusiveFileLock lock;
  lock.fd_ = std::move(fd);
  return lock;
}

FileResult<UniqueFd> open_regular_nofollow(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO placed at the name from blocking the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(FileError::io);
  if (S_ISDIR(st.st_mode)) return std::unexpected(FileError::is_directory);
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileError::not_regular);
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

FileResult<std::string> read_bounded(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError::io);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(FileError::too_large);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

FileResult<std::string> read_regular_file_bounded(const std::filesystem::path& path, std::size_t limit) {
  auto fd = open_regular_nofollow(path);
  if (!fd) return std::unexpected(fd.error());
  return read_bounded(fd->get(), limit);
}

FileStatus refuse_link_or_directory(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(from_errno(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(FileError::is_link);
  if (S_ISDIR(st.st_mode)) return std::unexpected(FileError::is_directory);
  return {};
}

FileStatus remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(from_errno(errno));
  return {};
}

FileStatus replace_at(int dir_fd, const std::string& name, const std::string& temp_name, std::string_view bytes,
                      mode_t mode) {
  // Removed rather than opened: a name left at the temp name (by a crash, or put there
  // as a second name of a file someone else can read) never receives the bytes.
  if (::unlinkat(dir_fd, temp_name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(from_errno(errno));
  UniqueFd fd(::openat(dir_fd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return std::unexpected(from_errno(errno));
  if (auto filled = fill_and_close(std::move(fd), bytes); !filled) {
    ::unlinkat(dir_fd, temp_name.c_str(), 0);
    return filled;
  }
  if (::renameat(dir_fd, temp_name.c_str(), dir_fd, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir_fd, temp_name.c_str(), 0);
    return std::unexpected(rename_error(err));
  }
  return {};
}

namespace {

// Lists the folder `fd` holds; the listing owns `fd` from here.
FileResult<std::vector<DirEntry>> list_open_directory(UniqueFd fd) {
  if (!fd) return std::unexpected(from_errno(errno));
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return std::unexpected(FileError::io);
  int dfd = fd.release();  // owned by d from here
  std::vector<DirEntry> out;
  // A listing that breaks off, or an entry that cannot be examined, fails the whole
  // listing: a caller that clears a folder must not take a partial one for all of it.
  FileStatus status;
  for (;;) {
    errno = 0;
    dirent* e = calls().readdir(d);
    if (e == nullptr) {
      if (errno != 0) status = std::unexpected(FileError::io);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (calls().fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      status = std::unexpected(FileError::io);
      break;
    }
    DirEntry entry;
    entry.name = std::move(name);
    entry.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    entry.is_regular = S_ISREG(st.st_mode);
    entry.is_directory = S_ISDIR(st.st_mode);
    entry.is_link = S_ISLNK(st.st_mode);
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  if (!status) return std::unexpected(status.error());
  return out;
}

}  // namespace

FileResult<std::vector<DirEntry>> list_directory(const std::filesystem::path& dir) {
  return list_open_directory(UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)));
}

FileResult<std::vector<DirEntry>> list_directory(int dir_fd) {
  return list_open_directory(UniqueFd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

namespace testing {

void set_system_calls(const SystemCalls& replacement) { calls() = replacement; }

}  // namespace testing

}  // namespace norva::files
