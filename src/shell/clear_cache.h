// Removes partial video downloads at start and, on request, every cached video.
#pragma once

#include "shell/bottom_label.h"

#include "platform/runtime/component.h"
#include "platform/runtime/ref.h"

#include <filesystem>
#include <string>

namespace orbisto::shell {

// Works on the video cache by directory listing only: finished videos lie directly in the persistent
// data directory, transfers in progress in its "temp" subdirectory. Subdirectories and their contents
// are never listed nor deleted (the settings live in one).
//
// At start: deletes every file directly in <data dir>/temp and logs "Удалено N файлов из папки temp";
// a missing "temp" directory is silent, a "temp" that is a symbolic link is logged and not followed.
// Clear(): deletes every file directly in the data directory but its mark, then logs "Удалено N файлов"
// and shows the same text on `bottomLabel`; a directory without the mark (storage::DataDirectory) is
// logged and left alone. Symbolic links are removed, never followed.
// N counts the files deleted. A file that cannot be deleted is logged by name and the rest still go; a
// directory that cannot be listed is logged and counts the files deleted before the failure (usually 0).
// Deletions are synchronous, on the main thread.
class ClearCache : public rt::Component {
public:
    // Set on the scene object.
    rt::Ref<BottomLabel> bottomLabel;
    // The persistent data directory (storage::DataDirectory::path()), set by the composition root.
    std::filesystem::path persistentDataPath;

    // Deletes the cached videos and reports the count. Bound to a UI control.
    void Clear();

protected:
    void Start() override;
};

}  // namespace orbisto::shell
