#pragma once
// Files that are replaced whole and must survive a crash or a full disk: the path names the
// old complete file or the new complete file, never a part of either.

#include <sys/types.h>

#include <span>
#include <string>

// Where a path leads once symbolic links are followed; the path itself when it names no
// link (or nothing yet). A link is kept and its target rewritten, so the link keeps working.
std::string followLinks(const std::string& path);

// Writes `bytes` to a fresh temporary file beside the path's target, syncs it, renames it
// over the target and syncs the directory. On failure nothing is left behind and `failure`
// says what went wrong, naming the file.
bool replaceFile(const std::string& path, std::span<const unsigned char> bytes,
                 std::string& failure, mode_t mode = 0644);
