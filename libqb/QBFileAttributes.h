// The persisted record of one download (or one shared file), stored under its file key: the
// customer id in decimal (a signed 32-bit number), ":", the URL.
//
// The members are the typed keys listed in QBFileAttributesKeys.def, e.g.
// QBFileAttributes::STATUS ("status", exported and persisted) or QBFileAttributes::DOWNLOAD_RATE
// ("downloadrate", exported but never saved). The export to the local API shows "status" as the
// external state of the record's QBFileState.
#pragma once

#include <cstdint>
#include <string>

#include "QBJsonDictionary.h"

class QBFileAttributes : public QBJsonDictionary {
public:
#define QB_RECORD_KEY(MEMBER, NAME, KIND, EXPORTED, PERSISTED) static const KIND##Key MEMBER;
#include "QBFileAttributesKeys.def"
#undef QB_RECORD_KEY

    // Takes ownership of the value; null gives an empty record.
    explicit QBFileAttributes(QBJsonData* value = nullptr);

    // The key map of the file-record keys.
    static const KeyMap& keyMap();

    // The file key: the low 32 bits of the customer id as a signed decimal number, ":", the URL.
    static std::string makeFileKey(int64_t customerId, const std::string& url);
    // The same key with its leading customer id replaced, written like makeFileKey writes it. A key
    // that does not begin with a (possibly negative) decimal number followed by ":" comes back
    // unchanged, with a warning.
    static std::string fileKeySwapCid(const std::string& fileKey, int64_t customerId);

    // makeFileKey of "cid" and "url".
    std::string getKey() const override;
    // Replaces the value of "status" by the name of the record's external state.
    QBJsonData* exportValue(const std::string& name, QBJsonData* value) override;
    const KeyMap& getKeyMap() const override;

private:
    static KeyMap& _keyMap();
};
