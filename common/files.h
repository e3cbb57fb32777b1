#pragma once
// File descriptors and folders: the one owner of a descriptor, full writes, and folder creation
// with the operating system's own error texts.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Writes all of `data`, retrying after EINTR and partial writes; the error is io_error_text.
std::expected<void, std::string> write_all(int fd, std::string_view data);

// Closes `fd` and reports a failed close (a delayed write error shows up there); the error is
// io_error_text. The descriptor is released either way.
std::expected<void, std::string> close_checked(UniqueFd fd);

// Where replace_file_whole writes before its rename: "<name>.partial" beside the file.
std::filesystem::path partial_path(const std::filesystem::path& path);
bool is_partial_name(std::string_view file_name);

// Told of a folder that could not be flushed to the disk after a change in it was already made (a
// rename or a new name): the change stands, and only a power loss soon after may still undo it.
// Some file systems refuse to flush any folder (fsync answers EINVAL: some network and shared
// folders), so this is for the writer to log, never its failure. The reason is io_error_text.
using FolderNotFlushed = std::function<void(const std::filesystem::path& folder, const std::string& reason)>;

// Replaces the file at `path` with `bytes`, whole: they are written to partial_path(path), flushed
// to the disk and renamed over it, so a crash at any moment leaves the old or the new text, never
// a part of one. The rename is what commits: a flush of the folder that fails after it goes to
// `not_flushed` (flush_folder), while a flush of the bytes that fails before it fails the write.
// Writers of one file, in this process or another, take turns on the partial file (held alone
// until after the rename), so two never mix their bytes; start-up removes a partial file that no
// living writer holds. What stands under the partial name and is no writer's file (a FIFO, a link,
// a folder, a second name of another file) is removed, never written through or waited on. A new
// file gets `mode` less the umask. Error: io_error_text, or "Couldn't get a turn to write {partial
// file}: other writers kept replacing it." after a hundred turns lost.
std::expected<void, std::string> replace_file_whole(const std::filesystem::path& path, std::string_view bytes,
                                                    const FolderNotFlushed& not_flushed, unsigned mode = 0644);

// Flushes the folder's entries to the disk, so a rename or a new name in it survives a power loss
// (fsync on the file itself keeps only its bytes). Error: io_error_text.
std::expected<void, std::string> sync_folder(const std::filesystem::path& folder);

// sync_folder after a change in the folder that stands either way: a failure goes to `not_flushed`.
void flush_folder(const std::filesystem::path& folder, const FolderNotFlushed& not_flushed);

// Creates a folder with its missing parents; an existing folder is fine. Error: the operating
// system's text (a file in the way gives "File exists (os error 17)").
std::expected<void, std::string> create_folder(const std::filesystem::path& path);

// Copies the whole regular file `from` into `to` (created or truncated, a link there not followed).
// Read from its start with pread, so the offset of `from` is left alone. Error: io_error_text.
std::expected<void, std::string> copy_file_contents(int from, const std::filesystem::path& to);

// A regular file at `p`, links followed (a folder does not count); every error counts as "not there".
bool is_existing_file(const std::filesystem::path& p);

// A regular file at `p` (links followed) of more than `limit` bytes: a download cut short is smaller.
bool is_file_larger_than(const std::filesystem::path& p, std::uintmax_t limit);

enum class BoundedReadError { unreadable, too_large };

// Whether a link at the name itself is refused or followed to what it leads to.
enum class Links { refuse, follow };

// Opens `path` for reading when it is a regular file (links followed, unless `links` refuses them:
// ELOOP) without ever waiting: a FIFO or device put under the name is refused on the descriptor
// itself, so what is read later is the very file that was checked, whatever happens to the name.
// Reads on it block as usual. Error: io_error_text, or "not a regular file".
std::expected<UniqueFd, std::string> open_regular_file(const std::filesystem::path& path,
                                                       Links links = Links::follow);

// The whole regular file at `path`, when it holds at most `limit` bytes; outside programs write
// these files, so no more than `limit` + 1 bytes are ever held. A link in its place is refused
// (or followed, when `links` says so: what it leads to must be a regular file all the same), and
// a FIFO or device is refused without waiting for a writer. too_large: more than `limit` bytes;
// unreadable: any other failure.
std::expected<std::string, BoundedReadError> read_file_at_most(const std::filesystem::path& path, size_t limit,
                                                              Links links = Links::refuse);

}  // namespace qv
