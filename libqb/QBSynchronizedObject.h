// An object that owns one recursive mutex for its whole life.
#pragma once

#include "QBMutex.h"
#include "QBObject.h"

class QBSynchronizedObject : public QBObject {
public:
    QBSynchronizedObject();
    ~QBSynchronizedObject() override;

    void test() override;

    QBMutex _mutex;
};
