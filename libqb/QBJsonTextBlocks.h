// Cuts a long text into pieces that each fit one log line, for the dumps of records.
#pragma once

#include <string>
#include <vector>

// Pieces of at most 3996 bytes, cut behind the last line feed that fits (the line feed
// dropped) or hard when there is none; one final line feed of the text is dropped. When there
// are several pieces each is headed "BLOCK #" i "/" n ":" and a line feed.
void QBJsonSplitTextIntoBlocks(const std::string& text, std::vector<std::string>& blocks);
