/*
 * Drives the mount through shell commands: the constructor checks for root, formats, then mounts,
 * stopping at the first failure with a text in m_error, and the destructor unmounts only what was
 * mounted.
 */
#include "QBTestExt4Image.h"

#include <unistd.h>

#include <cstdlib>

#include "QBTestProgram.h"

namespace {

// Runs the command line through the shell, its output dropped; true when it ended with 0.
bool runShell(const std::string& command) {
    const pid_t pid = qbtest::startProgram({"/bin/sh", "-c", command}, qbtest::currentEnvironment(),
                                           "/dev/null", "/dev/null");
    return pid > 0 && qbtest::finishProgram(pid) == 0;
}

// Inside single quotes the shell expands nothing; a quote in the text closes them, is escaped and
// reopens them: a'b becomes 'a'\''b'.
std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

}  // namespace

QBTestExt4Image::QBTestExt4Image(const std::string& image, const std::string& folder, int megabytes)
    : m_image(image), m_folder(folder) {
    if (::geteuid() != 0) {
        m_error = "mounting an ext4 image needs root";
        return;
    }
    if (!runShell("truncate -s " + std::to_string(megabytes) + "M " + shellQuoted(image) +
                  " && mkfs.ext4 -q -F " + shellQuoted(image))) {
        m_error = "mkfs.ext4 could not format " + image;
        return;
    }
    if (!runShell("mount -o loop " + shellQuoted(image) + " " + shellQuoted(folder))) {
        m_error = "no loop device could mount " + image + " on " + folder;
        return;
    }
    m_mounted = true;
}

QBTestExt4Image::~QBTestExt4Image() {
    if (m_mounted) {
        runShell("umount -l " + shellQuoted(m_folder));
    }
    // The file goes even after a failed format or mount; after a lazy umount the loop device may
    // still hold it open, which unlink allows.
    if (!m_image.empty()) {
        ::unlink(m_image.c_str());
    }
}
