// Test helper: an ext4 file system of the test's own, mounted on a folder: a file formatted with
// mkfs.ext4 and mounted through a loop device. For a test that needs what ext4 does (it gives a
// removed file's inode number to the next file made at once, within the same clock tick) where the
// test's own folder lies on a file system that does not (tmpfs, overlay). Needs root, mkfs.ext4
// and a loop device; error() says why it could not be mounted, for the test's skip message.
// Unmounted (lazily, should something still be open there) and its image file removed when it
// goes: declare it after the temporary folder that holds both.
#pragma once

#include <string>

class QBTestExt4Image {
public:
    // Formats the image file (made, megabytes long) and mounts it on the folder, which must exist.
    QBTestExt4Image(const std::string& image, const std::string& folder, int megabytes = 16);
    ~QBTestExt4Image();
    QBTestExt4Image(const QBTestExt4Image&) = delete;
    QBTestExt4Image& operator=(const QBTestExt4Image&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& error() const { return m_error; }

private:
    std::string m_image;
    std::string m_folder;
    bool m_mounted = false;
    std::string m_error;
};
