/*
 * Walks the text with a cursor, emitting one piece per turn, then adds the headings in a second
 * pass because the total is known only at the end. An empty text gives no pieces.
 */
#include "QBJsonTextBlocks.h"

namespace {
constexpr size_t kBlockSize = 3996;
}

void QBJsonSplitTextIntoBlocks(const std::string& text, std::vector<std::string>& blocks) {
    blocks.clear();
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t left = text.size() - pos;
        if (left > kBlockSize) {
            // The backward search can run past pos into text that was already emitted. Such a hit
            // is rejected and the piece is cut hard instead.
            const size_t lineFeed = text.rfind('\n', pos + kBlockSize - 1);
            if (lineFeed != std::string::npos && lineFeed >= pos) {
                blocks.push_back(text.substr(pos, lineFeed - pos));
                pos = lineFeed + 1;
            } else {
                blocks.push_back(text.substr(pos, kBlockSize));
                pos += kBlockSize;
            }
        } else {
            size_t length = left;
            if (text[text.size() - 1] == '\n') {
                --length;
            }
            blocks.push_back(text.substr(pos, length));
            pos = text.size();
        }
    }
    if (blocks.size() > 1) {
        const std::string total = std::to_string(blocks.size());
        for (size_t i = 0; i < blocks.size(); ++i) {
            blocks[i].insert(0, "BLOCK #" + std::to_string(i + 1) + "/" + total + ":\n");
        }
    }
}
