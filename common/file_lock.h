#pragma once
// Advisory locks that tell "a living process still writes this file". A writer holds one on its
// descriptor from the file's creation to its close; the kernel lets go when the descriptor closes
// or the process dies. Start-up, which removes or adopts what an earlier run left behind, touches
// only files no living process holds, so a second Quenlivar on the same data folder never takes
// the first one's live files for leftovers, while a crashed writer's file is found as before.
#include <expected>
#include <filesystem>
#include <string>

#include "common/files.h"

namespace qv {

// Marks `fd` as written by this process until it is closed. Shared, so the several descriptors of
// one writer (a program holding a file that a library or a child then opens) never stand in each
// other's way; waits only while start-up looks at the file. A file system without locks writes
// all the same.
void hold_while_writing(int fd);

// Marks `fd` as written by this process alone until it is closed, waiting while another writer
// (or start-up) holds the file: for writers of one file that must take turns.
void hold_alone_while_writing(int fd);

// Creates a new file at `path` (mode `mode` less the umask), held as hold_while_writing holds it
// from the moment its name appears. Error: io_error_text ("File exists (os error 17)" when the
// name is taken).
std::expected<UniqueFd, std::string> create_held(const std::filesystem::path& path, unsigned mode = 0666);

// For start-up: the file at `path` (never through a link) opened and locked exclusively without
// waiting, so no writer starts on it while start-up removes or adopts it. An empty descriptor: a
// living process holds the file. Error: io_error_text of the open.
std::expected<UniqueFd, std::string> claim_unwritten(const std::filesystem::path& path);

// For a process that makes a meeting of a file its writer has let go of: the file at `path` (never
// through a link) held exclusively, waiting a moment while another process's start-up looks at
// it. An empty descriptor: it is still held after that moment. Error: io_error_text of the open.
std::expected<UniqueFd, std::string> claim_let_go(const std::filesystem::path& path);

}  // namespace qv
