// Replacing a file's contents in one step, so that a failed or interrupted save never leaves a
// half-written file behind.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "security/base/SBErrors.h"
#include "security/base/SBTypes.h"

namespace selvaro {

// A file that cannot be created, written, opened or read; the message is the system's.
SELVARO_DECLARE_ERROR(EInOutError, ERadadeRadizavoError);

// Writes a new file beside fileName through write(), syncs it to disk and renames it over
// fileName, then syncs the folder. A symlink at fileName is replaced, never written through; a
// regular file there keeps its permissions, anything else gets newFileMode (less the umask).
// Raises EInOutError with the system's message where the folder takes no new file or the rename
// fails (fileName is a folder); an error of write() passes on as it is. On any failure the new
// file is removed again and fileName keeps what it held. A folder whose sync fails after the
// rename raises too: fileName then holds the new contents, but they may not survive a crash.
void ReplaceFile(const std::string& fileName, const std::function<void(std::ostream&)>& write,
                 unsigned newFileMode = 0666);
void ReplaceFile(const std::string& fileName, ByteSpan data, unsigned newFileMode = 0666);

}  // namespace selvaro
